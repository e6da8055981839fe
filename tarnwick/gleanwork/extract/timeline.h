// The timeline parser: story nodes out of captured responses, newest first.
#pragma once

#include "scraper.h"

namespace tarnwick {

// records.sort(key=graphql::record_sort_key, reverse=True): the list's own stable sort,
// so records with equal keys keep their order and uncomparable keys raise.
void sort_newest_first(SharedState& st, PyObject* module, PyObject* records);

}  // namespace tarnwick
