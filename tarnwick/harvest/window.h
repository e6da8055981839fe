// The date window of a harvest (--since, --until).
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// The bound a value stands for, as the text of a record's created_time
// ("YYYY-MM-DDTHH:MM:SSZ", UTC), so that bounds and records compare as text.
// value: an ISO date or date-time (str), a datetime.date or a
// datetime.datetime. A date alone is midnight UTC; a time without a zone is
// UTC. A fraction of a second rounds up: a post's time is whole seconds, and
// t >= s.f exactly when t >= the next whole second (the same for t < u.f).
// ValueError for text that is not ISO, TypeError for other objects.
Ref window_bound(PyObject* value);

// since <= created < until, either bound absent (NULL) being open. A record
// without a created time lies outside every window but the open one.
bool in_window(PyObject* created, PyObject* since, PyObject* until);

// created < since: a post from before the window.
bool before_window(PyObject* created, PyObject* since);

}  // namespace tarnwick::harvest
