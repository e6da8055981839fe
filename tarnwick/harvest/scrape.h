// The scrape subcommand: one page (resumable) or several, written once.
#pragma once

#include "harvest/partial.h"
#include "harvest/progress.h"
#include "harvest/runs.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// Harvests the pages of the parsed arguments and writes their posts: 0
// written, 4 no post found; several pages: the highest status of the pages.
// When it raises, `kept` says what its partial results hold.
int scrape_command(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, KeptNote& kept);

}  // namespace tarnwick::harvest
