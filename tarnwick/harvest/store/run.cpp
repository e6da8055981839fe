// The store's side of a scrape.
#include "harvest/store/run.h"

#include "core/errors.h"
#include "harvest/store/target.h"

#include <csignal>
#include <ctime>
#include <string_view>

namespace tarnwick::harvest {
namespace {

// The parsed options a run records: what shapes the harvest, never a secret
// (the addresses of --remote and --proxy with their passwords hidden; no
// session, credentials or Chrome arguments).
constexpr const char* kRecorded[] = {"posts", "max_scrolls", "since", "until", "workers", "format",
                                     "output", "refresh", "comments", "replies", "remote", "proxy"};

// Each recorded name is read from args. A missing attribute (AttributeError) or None is skipped,
// so only options that were set appear. For example, posts=50 and proxy=None give {"posts": 50}.
// String values of remote and proxy go through hide_password first.
Ref recorded_options(PyObject* args) {
    Ref options = Ref::checked(PyDict_New());
    for (const char* name : kRecorded) {
        Ref value;
        swallow_matching(PyExc_AttributeError, [&] { value = attr(args, name); });
        if (!value || value.get() == Py_None) continue;
        const bool address = std::string_view(name) == "remote" || std::string_view(name) == "proxy";
        if (address && PyUnicode_Check(value.get())) value = hide_password(value.get());
        check(PyDict_SetItemString(options.get(), name, value.get()));
    }
    return options;
}

}  // namespace

// The UTC instant days × 86400 seconds before now, written as "YYYY-MM-DDTHH:MM:SSZ" (20
// characters, within the 32-byte buffer). For example, days=2 gives the time 172800 seconds back.
Ref refresh_bound(long days) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm parts;
    gmtime_r(&then, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return Ref::checked(PyUnicode_FromString(text));
}

// The store is opened with create set to true, so a first scrape makes the file. The run is
// started with the recorded options, and known_ and written_ start empty for each page.
StoreRun::StoreRun(State& st, PyObject* module, PyObject* target, PyObject* pages, PyObject* args)
    : st_(st),
      store_(st, module, target, true),
      known_(Ref::checked(PyDict_New())),
      written_(Ref::checked(PyDict_New())) {
    Ref options = recorded_options(args);
    run_ = store_.start_run(pages, options.get());
}

Ref StoreRun::known_ids(PyObject* page_url) {
    // Asked again later (for the comments), the answer is still the run's start's.
    Ref ids = dict_item(known_.get(), page_url);
    if (ids) return ids;
    // The first ask for a page reads the store. Its answer is cached under page_url, so later
    // readings this run added do not change it.
    ids = store_.known_ids(page_url);
    check(PyDict_SetItem(known_.get(), page_url, ids.get()));
    return ids;
}

// After the records are saved, their post keys join the page's set in written_. keep_only can then
// tell what this run wrote for each page.
void StoreRun::reading(PyObject* page_url, PyObject* records) {
    store_.save_reading(run_, page_url, records, nullptr);
    Ref keys = dict_item(written_.get(), page_url);
    if (!keys) {
        keys = Ref::checked(PySet_New(nullptr));
        check(PyDict_SetItem(written_.get(), page_url, keys.get()));
    }
    Ref stored = store_.post_keys(records);
    Ref updated = Ref::checked(PyNumber_InPlaceOr(keys.get(), stored.get()));  // the set itself, grown
}

// Forgets the keys this run wrote for the given pages that are absent from records. For example,
// if it wrote {a, b, c} and the records hold {a, c}, then {b} is forgotten. An empty union returns
// without calling the store.
void StoreRun::keep_only(PyObject* pages, PyObject* records) {
    Ref extra = Ref::checked(PySet_New(nullptr));
    Ref items = Ref::checked(PySequence_Fast(pages, "pages must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Ref keys = dict_item(written_.get(), PySequence_Fast_GET_ITEM(items.get(), i));
        if (keys) extra = Ref::checked(PyNumber_InPlaceOr(extra.get(), keys.get()));
    }
    if (PySet_GET_SIZE(extra.get()) == 0) return;
    Ref kept = store_.post_keys(records);
    extra = Ref::checked(PyNumber_InPlaceSubtract(extra.get(), kept.get()));
    store_.forget_posts(run_, extra.get());
}

void StoreRun::comments(PyObject* records) {
    Ref none = Ref::checked(PyTuple_New(0));
    // Comments are saved as a reading with no page and an empty tuple of post records.
    store_.save_reading(run_, Py_None, none.get(), records);
}

void StoreRun::end(int status) {
    // ended_ makes end idempotent, so end_on_error after a normal end records nothing more.
    if (ended_) return;
    ended_ = true;
    store_.end_run(run_, status);
}

void StoreRun::end_on_error() {
    int status = 1;
    // Exit status: 128 plus the signal for an interrupt (130 for SIGINT, 143 for SIGTERM), 3 when
    // not signed in, and 1 otherwise.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
        status = 128 + (st_.received_signal == SIGTERM ? SIGTERM : SIGINT);
    else if (PyErr_ExceptionMatches(st_.not_signed_in))
        status = 3;
    // The error being raised is held aside while the run is ended, and any failure of end is
    // swallowed, so the caller's error is the one that propagates.
    ErrorScope failing;
    swallow_all([&] { end(status); });
}

}  // namespace tarnwick::harvest
