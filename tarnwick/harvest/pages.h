// Several pages harvested at once, each in its own browser.
#pragma once

#include "harvest/progress.h"
#include "harvest/rounds.h"
#include "harvest/runs.h"
#include "harvest/state.h"

#include <string>
#include <vector>

namespace tarnwick::harvest {

// How one page ended. status: 0 posts found, 1 error, 3 not signed in, 4 no
// post found. records and reason are set when the harvest ran to its end.
struct PageOutcome {
    Ref url;
    Ref records;
    Ref reason;
    int status = 1;
    std::string message;  // why it failed, when it did
    double seconds = 0;
    CommentRun comments;  // its posts' comments, when they were asked for
};

// Harvests every page of page_urls (a list of str), up to `workers` at the
// same time, in worker threads that each start a browser with the saved
// session and harvest page after page in it (harvest_page), each page after
// about:blank: a page's records are those a new browser would give; with a
// comment plan, each worker gathers the comments of its page's posts in that
// browser before the next page (the plan's run is not used: each page keeps
// its own; a post that several pages give is gathered by the first to come
// to it). A worker starts a new browser after run.pages_per_browser pages,
// to bound its memory, and after any page that failed. A page that fails
// never stops the others. Each
// running page has a line on the board, and its last line when it ends.
// An interrupt (KeyboardInterrupt in this, the main, thread) closes every
// browser and waits for the workers before it propagates.
std::vector<PageOutcome> harvest_pages(State& st, PyObject* module, PyObject* page_urls, long workers,
                                       const HarvestLimits& limits, const RunOptions& run, Board& board,
                                       const CommentPlan& comments = CommentPlan{});

}  // namespace tarnwick::harvest
