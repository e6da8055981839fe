// Interned strings of the capture subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_CAPTURE_NAMES(X) \
    X(get, "get")

TARNWICK_NAME_STRUCT(CaptureNames, TARNWICK_CAPTURE_NAMES)
