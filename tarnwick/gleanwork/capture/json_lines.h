// Decoding of log messages and response bodies with the module-level
// json.loads, one document per body line.
#pragma once

#include "scraper.h"

namespace tarnwick::capture {

// The module-level json.loads, looked up at its first use in a capture and
// reused for the rest of that capture. A failed lookup is not remembered, so
// it fails (and is absorbed) wherever a use would have failed.
class JsonLoads {
public:
    explicit JsonLoads(Call& c) : c_(c) {}

    PyObject* function();
    // Whether it is still the json.loads that the module imported.
    bool stock() { return function() == c_.st.imported_json_loads; }
    // json.loads(text)
    Ref operator()(PyObject* text) { return Ref::checked(PyObject_Vectorcall(function(), &text, 1, nullptr)); }

    // The C scanner that the stock json.loads decodes with, or NULL when
    // json.loads is another function or its decoder is not the stock one.
    PyObject* scanner();

private:
    Call& c_;
    Ref loads_;
    Ref scanner_;
    bool scanner_looked_up_ = false;
};

// for line in body.strip().split("\n"):
//     if line.strip():
//         try: documents.append(json.loads(line))
//         except BaseException: pass
void decode_body_lines(const CaptureNames& n, JsonLoads& loads, PyObject* body, PyObject* documents);

}  // namespace tarnwick::capture
