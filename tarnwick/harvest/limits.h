// What a harvest keeps and when it stops: the target, the scroll limit, the
// date window, the records of an earlier run or the posts a store holds.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

class PartialResults;

// Where a harvest's readings go as they arrive (the store of --db). Called
// from the thread that harvests the page.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    // The ids of the page's posts kept already when the run began: the
    // harvest takes them as known.
    virtual Ref known_ids(PyObject* page_url) = 0;
    // The records one reading brought that the harvest had not (or had only
    // incomplete), inside the window.
    virtual void reading(PyObject* page_url, PyObject* records) = 0;
    // The comment records of one post, as its page gave them.
    virtual void comments(PyObject* records) = 0;
};

struct HarvestLimits {
    long posts = 10;         // 0: all the timeline holds
    long max_scrolls = 300;  // rounds at most
    // The date window, as window_bound gives its bounds (borrowed); NULL: open.
    PyObject* since = nullptr;
    PyObject* until = nullptr;
    // The records of an earlier run (borrowed; --resume); NULL: none.
    PyObject* known = nullptr;
    // Where the readings go, and which posts are known, instead (--db); NULL: nowhere.
    ReadingSink* sink = nullptr;
    // Where the posts found are kept as they come, and where those of an
    // interrupted run are taken from (the command's OUTPUT.part); NULL: nowhere.
    PartialResults* partial = nullptr;
    // --refresh: known posts no longer end the harvest; it reads down to the
    // posts created before this text (as window_bound gives it; borrowed). NULL: off.
    PyObject* refresh = nullptr;
};

}  // namespace tarnwick::harvest
