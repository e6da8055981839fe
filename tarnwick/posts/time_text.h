// Time texts of the post record and the page information, rendered in UTC.
#pragma once

#include "posts/parser.h"

namespace tarnwick::posts {

// datetime.fromtimestamp(timestamp, timezone.utc).strftime(format), through
// the module-level name `datetime`; raises whatever that raises.
Ref utc_time_text(Parser& p, PyObject* timestamp, PyObject* format);

// datetime.now(timezone.utc).strftime(format), through the module-level name `datetime`.
Ref utc_now_text(Parser& p, PyObject* format);

}  // namespace tarnwick::posts
