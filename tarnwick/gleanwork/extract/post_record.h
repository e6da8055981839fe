// The post record built from one story node, and the key that orders records.
#pragma once

#include "extract/names.h"
#include "scraper.h"

namespace tarnwick {

// record.get("created_time") or "1970-01-01T00:00:00Z": newest-first order of
// post records compares these texts. Raises what the record's get raises.
Ref record_sort_key(const ExtractNames& n, PyObject* record);

}  // namespace tarnwick
