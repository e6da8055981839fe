// The bodies of the thirty methods, defined in the subsystem folders.
#pragma once

#include "scraper.h"

namespace tarnwick {

#define TARNWICK_METHOD_DECLARE(id, name) Ref method_##id(Call& c, PyObject* const* args);
TARNWICK_METHODS(TARNWICK_METHOD_DECLARE)
#undef TARNWICK_METHOD_DECLARE

// Module function get_user_inputs (pipeline/interactive.cpp).
Ref get_user_inputs(ModuleState& st, PyObject* module);

// The console run of the module initialised as "__main__" (pipeline/interactive.cpp).
void run_main_module(ModuleState& st, PyObject* module);

}  // namespace tarnwick
