// The harvest of one opened page, in rounds of scrolling.
#pragma once

#include "harvest/progress.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

struct HarvestLimits {
    long posts = 10;         // 0: all the timeline holds
    long max_scrolls = 300;  // rounds at most
    // The date window, as window_bound gives its bounds (borrowed); NULL: open.
    PyObject* since = nullptr;
    PyObject* until = nullptr;
    // The records of an earlier run (borrowed; --resume); NULL: none.
    PyObject* known = nullptr;
};

// Scrolls the page the scraper's browser shows, reading the GraphQL bodies as
// they arrive and the page's own document for the first posts, until the
// target, the end of the timeline, the scroll limit, the date window passed
// (2 rounds in a row brought only posts from before `since`) or, with known
// records, 2 rounds in a row brought only known posts. Returns
// (records, reason): distinct posts by post_id inside the window, newest
// first, at most limits.posts of them not among the known ones; with known
// records, their union with the known ones (a harvested record replaces the
// known one with its post_id). The log must have been drained just before the
// page was opened (drain_log), so that its document is the first one read.
// Each capture's timings go to the module state (round_stats).
Ref harvest_rounds(State& st, PyObject* module, PyObject* scraper, const HarvestLimits& limits, Progress& progress);

// Discards what the performance log holds so far.
void drain_log(State& st, PyObject* driver);

// records.sort(key=created_time or the epoch, reverse=True), as the class sorts.
void sort_newest_first(State& st, PyObject* records);

}  // namespace tarnwick::harvest
