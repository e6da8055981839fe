// Interned strings, created once per module object in its state.
//
// A subsystem lists its strings as X(field, "text") and gets a struct of
// PyObject* fields with init and visit members:
//   #define CAPTURE_NAMES(X) X(message, "message") X(get_log, "get_log")
//   TARNWICK_NAME_STRUCT(CaptureNames, CAPTURE_NAMES)
#pragma once

#include "core/ref.h"

#define TARNWICK_NAME_DECLARE(field, text) PyObject* field = nullptr;
#define TARNWICK_NAME_INIT(field, text)                   \
    if (!(field = PyUnicode_InternFromString(text))) return -1;
#define TARNWICK_NAME_EACH(field, text) f(field);

#define TARNWICK_NAME_STRUCT(Struct, LIST)                 \
    struct Struct {                                        \
        LIST(TARNWICK_NAME_DECLARE)                        \
        int init() {                                       \
            LIST(TARNWICK_NAME_INIT)                       \
            return 0;                                      \
        }                                                  \
        template <class F>                                 \
        void each(F&& f) {                                 \
            LIST(TARNWICK_NAME_EACH)                       \
        }                                                  \
    };
