// Exit statuses: what each failure of a run means to the shell.
#pragma once

#include "harvest/partial.h"
#include "harvest/progress.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// The exit status for the error now set, told on standard error in one line:
// 130 interrupted, 143 terminated, 3 not signed in, 1 any other failure (an
// unforeseen one named in a line asking for a report, never a traceback).
// Errors that are not an Exception (SystemExit) stay set and are thrown on.
// What the run's partial results kept ends the line.
int exit_status(State& st, Progress& progress, const KeptNote& kept);

}  // namespace tarnwick::harvest
