// Interned strings of the extract subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_EXTRACT_NAMES(X) \
    X(get, "get")

TARNWICK_NAME_STRUCT(ExtractNames, TARNWICK_EXTRACT_NAMES)
