// Whether json.loads is the stock one, decoding with the stock decoder: only
// then may the capture pass over a log entry without decoding it.
#pragma once

#include "capture/names.h"

namespace tarnwick::capture {

// The json module's decoding as the import found it. json.loads(text) of the
// stock function is json._default_decoder.decode(text), which scans with the
// decoder's scan_once; a program may replace any of these (json.loads, the
// default decoder, its class's methods, its attributes) at any time.
struct StockJson {
    PyObject* loads = nullptr;          // json.loads
    PyObject* loads_code = nullptr;     // its __code__
    PyObject* decoder = nullptr;        // json._default_decoder; NULL: not stock at import
    PyObject* decoder_class = nullptr;  // json.JSONDecoder
    PyObject* decode = nullptr;         // JSONDecoder.decode
    PyObject* raw_decode = nullptr;     // JSONDecoder.raw_decode
    PyObject* attributes = nullptr;     // a copy of the decoder's __dict__

    // Takes the snapshot from the json module; 0, or -1 with an error set.
    int init(const CaptureNames& n, PyObject* json_module);

    // Whether fn, the json.loads looked up for a use, decodes now exactly as
    // the stock function with the stock decoder does.
    bool holds(const CaptureNames& n, PyObject* fn) const;

    template <class F>
    void each(F&& f) {
        f(loads);
        f(loads_code);
        f(decoder);
        f(decoder_class);
        f(decode);
        f(raw_decode);
        f(attributes);
    }
};

}  // namespace tarnwick::capture

namespace tarnwick {
struct SharedState;
// The snapshot in the module state (state.cpp).
const capture::StockJson& stock_json(const SharedState& st);
}  // namespace tarnwick
