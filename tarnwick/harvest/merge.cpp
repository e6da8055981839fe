// Merging the readings' records, and choosing those a harvest returns.
#include "harvest/merge.h"

#include "graphql/order.h"
#include "harvest/resume.h"
#include "harvest/window.h"

namespace tarnwick::harvest {
namespace {

bool complete(const RoundNames& n, PyObject* record) {
    // Both fields must be present and true: a missing key, None or an empty string makes the
    // record incomplete. An error from the truth test is raised by check.
    Ref created = dict_item(record, n.created_time);
    Ref url = dict_item(record, n.url);
    return created && check(PyObject_IsTrue(created.get())) && url && check(PyObject_IsTrue(url.get()));
}

}  // namespace

Merger::Merger(State& st, const HarvestLimits& limits, PyObject* page_url)
    : st_(st),
      n_(st.round),
      limits_(limits),
      records_(Ref::checked(PyList_New(0))),
      index_(Ref::checked(PyDict_New())),
      seeded_(Ref::checked(PySet_New(nullptr))) {
    // Records from an earlier run take precedence over the sink's known ids. With neither, known_
    // stays empty and is_known is false for every record.
    if (limits.known)
        known_ = known_ids(st, limits.known);
    else if (limits.sink)
        known_ = limits.sink->known_ids(page_url);
    read_down_to_ = limits.since;
    // The bound used for "older" is the later of since and refresh, compared as text. With only
    // one of them set, that one is used; with neither, it stays NULL.
    if (limits.refresh && (!read_down_to_ || PyUnicode_Compare(limits.refresh, read_down_to_) > 0))
        read_down_to_ = limits.refresh;
}

bool Merger::is_known(PyObject* record) const {
    if (!known_) return false;
    Ref post_id = dict_item(record, n_.post_id);
    if (!post_id || post_id.get() == Py_None) return false;
    bool found = false;
    // An unhashable post_id raises TypeError in PySet_Contains; that error is dropped and the
    // record counts as not known.
    swallow_matching(PyExc_TypeError, [&] { found = check(PySet_Contains(known_.get(), post_id.get())) == 1; });
    return found;
}

bool Merger::in_limits(PyObject* record) const {
    Ref created = dict_item(record, n_.created_time);
    return in_window(created.get(), limits_.since, limits_.until);
}

Tally Merger::merge(PyObject* parsed, PyObject* fresh) {
    Tally tally;
    Ref items = Ref::checked(PySequence_Fast(parsed, "parsed posts must be a list"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Ref record = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        if (!PyDict_Check(record.get())) continue;
        ++tally.brought;
        {
            Ref created = dict_item(record.get(), n_.created_time);
            // older counts every dict the reading brought, repeats included, like brought.
            if (before_window(created.get(), read_down_to_)) ++tally.older;
        }
        if (is_known(record.get())) ++tally.known;
        Ref post_id = dict_item(record.get(), n_.post_id);
        bool keyed = post_id && post_id.get() != Py_None;
        // The hash is checked first so that an unhashable id is treated as no id. Such a record is
        // appended on every arrival and never merged with another.
        if (keyed && PyObject_Hash(post_id.get()) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
            PyErr_Clear();  // an unhashable id tells no post from another
            keyed = false;
        }
        Ref position = keyed ? dict_item(index_.get(), post_id.get()) : Ref();
        if (!position) {
            if (keyed) {
                // The position stored is the list's current length, which is the index the append
                // below gives the record.
                Ref at = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(records_.get())));
                check(PyDict_SetItem(index_.get(), post_id.get(), at.get()));
            }
            check(PyList_Append(records_.get(), record.get()));
            ++tally.added;
            // counted_ grows only for records inside the window that are not known.
            if (counts(record.get())) ++counted_;
            if (fresh && in_limits(record.get())) check(PyList_Append(fresh, record.get()));
            continue;
        }
        // A seeded id is removed on its first return, so again counts each post found by the
        // earlier run at most once.
        if (check(PySet_Discard(seeded_.get(), post_id.get())) == 1) ++tally.again;
        const Py_ssize_t at = PyLong_AsSsize_t(position.get());
        PyObject* kept = PyList_GET_ITEM(records_.get(), at);
        // Only an incomplete kept copy is replaced, and only by a complete one; the first complete
        // record therefore stays. counted_ moves by the difference, for example +1 when the new
        // copy counts and the old one did not.
        if (!complete(n_, kept) && complete(n_, record.get())) {
            counted_ += static_cast<long>(counts(record.get())) - static_cast<long>(counts(kept));
            if (fresh && in_limits(record.get())) check(PyList_Append(fresh, record.get()));
            // release() hands the Ref's reference to PyList_SetItem, which steals it and drops the
            // one held for the old copy.
            check(PyList_SetItem(records_.get(), at, record.release()));
        }
    }
    return tally;
}

void Merger::seed(PyObject* found) {
    // The whole index is walked afterwards, so ids merged before seed was called are marked as
    // seeded too.
    merge(found);
    Py_ssize_t pos = 0;
    PyObject *post_id, *at;
    while (PyDict_Next(index_.get(), &pos, &post_id, &at)) check(PySet_Add(seeded_.get(), post_id));
}

Ref Merger::select(long& taken) const {
    Ref inside = Ref::checked(PyList_New(0));
    PyObject* records = records_.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (in_limits(record)) check(PyList_Append(inside.get(), record));
    }
    if (PyList_GET_SIZE(inside.get()) > 0) sort_newest_first(st_, inside.get());
    Ref kept = Ref::checked(PyList_New(0));
    taken = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inside.get()); ++i) {
        PyObject* record = PyList_GET_ITEM(inside.get(), i);
        if (!is_known(record)) {
            // Known records never use up the target and are kept even past it. Unknown ones beyond
            // limits_.posts are skipped, and posts == 0 means no limit.
            if (limits_.posts > 0 && taken >= limits_.posts) continue;
            ++taken;
        }
        check(PyList_Append(kept.get(), record));
    }
    return kept;
}

void sort_newest_first(State& st, PyObject* records) {
    graphql::sort_newest_first(st.graphql, st.sort_key, records);
}

}  // namespace tarnwick::harvest
