// The `tarnwick` command line.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// Runs the command with argv (None: sys.argv[1:]) and returns its exit status:
// 0 done, 1 error, 3 not signed in, 4 no post found, 130 interrupted, 143
// terminated. argparse's usage errors raise SystemExit(2).
int run_command(State& st, PyObject* module, PyObject* argv);

// The handler the command installs for SIGINT and SIGTERM (signal.signal).
PyObject* on_signal(State& st, PyObject* signum);

}  // namespace tarnwick::harvest
