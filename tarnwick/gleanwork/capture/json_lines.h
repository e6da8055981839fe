// Decoding of log messages and response bodies with the module-level
// json.loads, one document per body line.
#pragma once

#include "capture/names.h"
#include "scraper.h"

namespace tarnwick::capture {

// The module-level json.loads, looked up anew at each use, as `json.loads(...)`
// in the code does: a json rebound in the middle of a capture (by a browser
// reply, say) is the one used from then on, and a failed lookup fails only
// the use that made it.
class JsonLoads {
public:
    explicit JsonLoads(Call& c) : c_(c) {}

    // json.loads, as the module namespace holds it now.
    Ref function();
    // fn(text)
    static Ref call(const Ref& fn, PyObject* text) {
        return Ref::checked(PyObject_Vectorcall(fn.get(), &text, 1, nullptr));
    }
    // json.loads(text)
    Ref operator()(PyObject* text) { return call(function(), text); }

private:
    Call& c_;
};

// for line in body.strip().split("\n"):
//     if line.strip():
//         try: documents.append(json.loads(line))
//         except Exception: pass
void decode_body_lines(const CaptureNames& n, JsonLoads& loads, PyObject* body, PyObject* documents);

}  // namespace tarnwick::capture
