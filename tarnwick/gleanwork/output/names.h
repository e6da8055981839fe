// Interned strings of the output subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_OUTPUT_NAMES(X) \
    X(get, "get")

TARNWICK_NAME_STRUCT(OutputNames, TARNWICK_OUTPUT_NAMES)
