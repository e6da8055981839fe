// The capture both modules make of the site's GraphQL answers: which
// addresses count, how a body becomes documents, and the entry a response
// gives (the shape parse_graphql_manually reads).
#pragma once

#include "core/compat.h"
#include "graphql/names.h"

namespace tarnwick::graphql {

// "/api/graphql/" in url or "graphql" in url.lower()
bool is_graphql_url(const GraphqlNames& n, PyObject* url);

// The module-level json.loads, looked up anew at each use, as `json.loads(...)`
// in the code does: a json rebound in the middle of a capture (by a browser
// reply, say) is the one used from then on, and a failed lookup fails only
// the use that made it.
class JsonLoads {
public:
    JsonLoads(PyObject* module, const GraphqlNames& n) : module_(module), n_(n) {}

    // json.loads, as the module namespace holds it now.
    Ref function() const { return getattr(module_global(module_, n_.str_json).get(), n_.loads); }
    // fn(text)
    static Ref call(const Ref& fn, PyObject* text) {
        return Ref::checked(PyObject_Vectorcall(fn.get(), &text, 1, nullptr));
    }
    // json.loads(text)
    Ref operator()(PyObject* text) const { return call(function(), text); }

private:
    PyObject* module_;
    const GraphqlNames& n_;
};

// for line in body.strip().split("\n"):
//     if line.strip():
//         try: documents.append(json.loads(line))
//         except Exception: pass
void decode_body_lines(const GraphqlNames& n, const JsonLoads& loads, PyObject* body, PyObject* documents);

// result.append({"url": url, "request_id": request_id, "responses": documents,
// "timestamp": time.time()}), with the module's `time`.
void append_response_entry(const GraphqlNames& n, PyObject* module, PyObject* result, PyObject* url,
                           PyObject* request_id, PyObject* documents);

}  // namespace tarnwick::graphql
