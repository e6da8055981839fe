// Interned strings of the output subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_OUTPUT_NAMES(X)                     \
    X(dumps, "dumps")                                \
    X(indent, "indent")                              \
    X(ensure_ascii, "ensure_ascii")                  \
    X(now, "now")                                    \
    X(strftime, "strftime")

TARNWICK_NAME_STRUCT(OutputNames, TARNWICK_OUTPUT_NAMES)

namespace tarnwick {
struct SharedState;
// These names in the module state (state.cpp).
const OutputNames& output_names(const SharedState& st);
}  // namespace tarnwick
