// Interned strings of the browser subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_BROWSER_NAMES(X) \
    X(get, "get")

TARNWICK_NAME_STRUCT(BrowserNames, TARNWICK_BROWSER_NAMES)
