// Merging what the readings bring: one record per post, and the choice of
// the records a harvest returns.
#pragma once

#include "harvest/limits.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// What one reading of the log brought.
struct Tally {
    long added = 0;    // posts not seen before in this harvest
    long brought = 0;  // posts its bodies held, repeats included
    long older = 0;    // of those, posts from before the window (or the refresh's reach)
    long known = 0;    // of those, posts among the known records
    long again = 0;    // posts found by an earlier run, brought again for the first time
};

// The distinct posts of one harvest, by post_id, in the order they arrived.
class Merger {
public:
    // page_url: the page harvested (the sink's known posts are that page's).
    Merger(State& st, const HarvestLimits& limits, PyObject* page_url);

    // Keeps the first complete record of each post_id, in arrival order, and
    // tallies what the reading brought. fresh (a list, or NULL): gets the
    // records this reading added or completed, inside the window.
    Tally merge(PyObject* parsed, PyObject* fresh = nullptr);

    // Takes the posts an earlier run of this harvest found as found already.
    void seed(PyObject* found);

    // Distinct posts inside the window and not among the known ones.
    long counted() const { return counted_; }

    // The records inside the window, newest first, with at most limits.posts
    // of them not known (known ones are all kept: they replace their older
    // copies). taken: how many of them are not known.
    Ref select(long& taken) const;

private:
    bool is_known(PyObject* record) const;
    bool in_limits(PyObject* record) const;
    // Whether a record counts towards the target: inside the window, not known.
    bool counts(PyObject* record) const { return in_limits(record) && !is_known(record); }

    State& st_;
    const RoundNames& n_;
    const HarvestLimits& limits_;
    Ref records_;  // distinct posts in the order they arrived
    Ref index_;    // post_id -> position in records_
    Ref known_;    // the known posts' ids; empty without known records or a sink
    Ref seeded_;   // the ids of posts an earlier run found, not yet brought again
    PyObject* read_down_to_ = nullptr;  // posts created before this are older (since, or the later refresh bound)
    long counted_ = 0;
};

// records.sort(key=created_time or the epoch, reverse=True), as the class sorts.
void sort_newest_first(State& st, PyObject* records);

}  // namespace tarnwick::harvest
