// Resuming: the records of an earlier run's output, and the union with a new
// harvest.
#pragma once

#include "harvest/formats.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

// The records of an earlier output file: a json list of records, or ndjson
// lines each one record (a record: a mapping with a "post_id" member). An
// empty Ref when the file does not exist. HarvestError naming the file when
// it is anything else, so that a file that is not ours is never replaced.
Ref read_known(State& st, PyObject* path, Format format);

// A record as our writers make one: a mapping that has a post_id member.
bool is_record(State& st, PyObject* item);

// Why a record cannot be sorted or compared with others: "created_time" not
// text or null, "post_id" not text, a whole number or null. NULL when it can.
const char* unusable_member(State& st, PyObject* record);

// The known records' post ids (a set; records without one are left out).
Ref known_ids(State& st, PyObject* known);

// harvested (newest first) and the known records that no harvested record
// replaces (same post_id), newest first.
Ref union_newest_first(State& st, PyObject* harvested, PyObject* known);

// What a resumed harvest returned, against the known records it was given.
struct ResumeCounts {
    Py_ssize_t brought = 0;  // records this run made (all but the known ones kept as they were)
    Py_ssize_t added = 0;    // of those, posts the known records did not hold (by post_id)
};

// Counts the records of a resumed harvest that are not the known records
// themselves, and of those the posts that are new.
ResumeCounts count_resumed(State& st, PyObject* records, PyObject* known);

// Counts every record as brought, and those whose post_id is not in the set
// ids (the posts a store held before) as new.
ResumeCounts count_new(State& st, PyObject* records, PyObject* ids);

}  // namespace tarnwick::harvest
