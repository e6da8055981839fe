// A scrape's run in a store (--db): the store opened and the run begun before
// any browser starts, each reading written as it arrives, the end recorded.
#pragma once

#include "harvest/limits.h"
#include "harvest/store/store.h"

namespace tarnwick::harvest {

class StoreRun : public ReadingSink {
public:
    // Opens (or makes) the store at target and begins a run of the pages
    // with the parsed arguments' options, secrets left out. HarvestError in
    // one line when the store cannot be opened or written.
    StoreRun(State& st, PyObject* module, PyObject* target, PyObject* pages, PyObject* args);

    Ref known_ids(PyObject* page_url) override;
    void reading(PyObject* page_url, PyObject* records) override;
    void comments(PyObject* records) override;

    // The posts the harvest of these pages kept are `records`: what the run
    // stored of their other posts (read past --posts N, or passed over for
    // newer ones) is taken back, so that the store holds what the output does.
    void keep_only(PyObject* pages, PyObject* records);

    // Records the run's end with its exit status (once).
    void end(int status);
    // The same, for a run ending in the error now set (kept set): its status
    // as the command will tell it.
    void end_on_error();

    PyObject* shown() const { return store_.connection().target().shown.get(); }

private:
    State& st_;
    Store store_;
    long run_ = 0;
    bool ended_ = false;
    Ref known_;    // page address -> the ids its posts had in the store as the run began
    Ref written_;  // page address -> the keys of the posts the run stored for it
};

// The bound of --refresh DAYS: now less DAYS days, as window_bound's text.
Ref refresh_bound(long days);

}  // namespace tarnwick::harvest
