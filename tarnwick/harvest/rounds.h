// The harvest of one opened page, in rounds of scrolling, and its stop rules.
#pragma once

#include "harvest/capture.h"
#include "harvest/limits.h"
#include "harvest/merge.h"
#include "harvest/progress.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// Scrolls the page the scraper's browser shows, reading the GraphQL bodies as
// they arrive and the page's own document for the first posts, until the
// target, the end of the timeline, the scroll limit, the date window passed
// (2 rounds in a row brought only posts from before `since`, or from before
// the refresh's reach) or, with known records or a sink's known posts and no
// refresh, 2 rounds in a row brought only known posts. Returns
// (records, reason): distinct posts by post_id inside the window, newest
// first, at most limits.posts of them not among the known ones; with known
// records, their union with the known ones (a harvested record replaces the
// known one with its post_id). Each reading goes to the sink, if any, as it
// arrives. The log must have been drained just before the page (page_url) was
// opened (drain_log), so that its document is the first one read.
// The timings of its readings are left with this thread (_round_stats).
// With partial results (limits.partial), the posts they hold for the page
// count as found, each reading's posts are added to them, and the page's end
// is noted there.
Ref harvest_rounds(State& st, PyObject* module, PyObject* scraper, PyObject* page_url, const HarvestLimits& limits,
                   Progress& progress);

// What harvest_rounds returned for a page whose harvest ended in an earlier
// run, from its partial results alone: (records, reason).
Ref ended_harvest(State& st, PyObject* page_url, PyObject* reason, const HarvestLimits& limits);

}  // namespace tarnwick::harvest
