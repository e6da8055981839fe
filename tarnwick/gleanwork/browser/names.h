// Interned strings of the browser subsystem (see core/names.h).
#pragma once

#include "chrome/names.h"
#include "core/names.h"

#define TARNWICK_BROWSER_NAMES(X)                                                                   \
    X(Chrome, "Chrome")                                                                             \
    X(options, "options")

TARNWICK_NAME_STRUCT(BrowserNames, TARNWICK_BROWSER_NAMES)

namespace tarnwick {
struct SharedState;
// These names in the module state (state.cpp).
const BrowserNames& browser_names(const SharedState& st);
// The names of the option builder shared with the harvest module (chrome/options.h).
const ChromeOptionNames& chrome_option_names(const SharedState& st);
}  // namespace tarnwick
