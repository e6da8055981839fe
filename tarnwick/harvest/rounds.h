// The harvest of one opened page, in rounds of scrolling.
#pragma once

#include "harvest/progress.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

struct HarvestLimits {
    long posts = 10;         // 0: all the timeline holds
    long max_scrolls = 300;  // rounds at most
};

// Scrolls the page the scraper's browser shows, reading the GraphQL bodies as
// they arrive and the page's own document for the first posts, until the
// target, the end of the timeline, or the scroll limit. Returns
// (records, reason): distinct posts by post_id, newest first, at most
// limits.posts of them. The log must have been drained just before the page
// was opened (drain_log), so that its document is the first one read.
Ref harvest_rounds(State& st, PyObject* module, PyObject* scraper, const HarvestLimits& limits, Progress& progress);

// Discards what the performance log holds so far.
void drain_log(State& st, PyObject* driver);

// records.sort(key=created_time or the epoch, reverse=True), as the class sorts.
void sort_newest_first(State& st, PyObject* records);

}  // namespace tarnwick::harvest
