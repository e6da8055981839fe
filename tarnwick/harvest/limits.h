// What a harvest keeps and when it stops: the target, the scroll limit, the
// date window and the records of an earlier run.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

struct HarvestLimits {
    long posts = 10;         // 0: all the timeline holds
    long max_scrolls = 300;  // rounds at most
    // The date window, as window_bound gives its bounds (borrowed); NULL: open.
    PyObject* since = nullptr;
    PyObject* until = nullptr;
    // The records of an earlier run (borrowed; --resume); NULL: none.
    PyObject* known = nullptr;
};

}  // namespace tarnwick::harvest
