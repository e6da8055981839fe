// The scrape pipeline: wait, capture, scroll by plan, capture, parse, save.
#pragma once

#include "scraper.h"

namespace tarnwick {

// max(low, min(high, value)) with the built-ins min and max as the module sees them.
Ref clamp(Call& c, long low, long high, PyObject* value);

}  // namespace tarnwick
