// The order of records: newest first by created time, as the class sorts.
#pragma once

#include "core/ref.h"
#include "graphql/names.h"

namespace tarnwick::graphql {

// record.get("created_time") or the epoch's text.
Ref record_sort_key(const GraphqlNames& n, PyObject* record);

// records.sort(key=key, reverse=True): the list's own stable sort, so records
// with equal keys keep their order. key: a callable of record_sort_key.
void sort_newest_first(const GraphqlNames& n, PyObject* key, PyObject* records);

}  // namespace tarnwick::graphql
