// Window bounds through the datetime module: its ISO reader is the one the
// documentation names for these options, so the command accepts what it does.
#include "harvest/window.h"

#include <cstdio>

namespace tarnwick::harvest {
namespace {

bool is_time_text(PyObject* created) {
    // A time here is a non-empty str; NULL, None, other types and "" do not count.
    return created && PyUnicode_Check(created) && PyUnicode_GET_LENGTH(created) > 0;
}

}  // namespace

Ref window_bound(PyObject* value) {
    Ref datetime = import_attr("datetime");
    Ref datetime_class = attr(datetime.get(), "datetime");
    Ref date_class = attr(datetime.get(), "date");
    Ref moment;
    // Text that fromisoformat rejects raises its ValueError from here.
    if (PyUnicode_Check(value)) {
        moment = call_method(datetime_class.get(), "fromisoformat", value);
    } else if (check(PyObject_IsInstance(value, datetime_class.get()))) {
        moment = Ref::borrow(value);
    } else if (check(PyObject_IsInstance(value, date_class.get()))) {
        // A date becomes a naive midnight, which the steps below take as UTC.
        moment = Ref::checked(PyObject_CallFunction(datetime_class.get(), "lll", int_attr(value, "year"),
                                                    int_attr(value, "month"), int_attr(value, "day")));
    } else {
        PyErr_Format(PyExc_TypeError, "a date bound must be an ISO text, a date or a datetime, not %.200s",
                     Py_TYPE(value)->tp_name);
        throw_error_set();
    }
    Ref offset = call_method(moment.get(), "utcoffset");
    // An aware moment is moved to UTC; a naive one is left as it stands and read as UTC.
    if (offset.get() != Py_None) {
        Ref utc = attr(datetime.get(), "timezone", "utc");
        moment = call_method(moment.get(), "astimezone", utc.get());
    }
    if (int_attr(moment.get(), "microsecond") != 0) {
        Ref timedelta = attr(datetime.get(), "timedelta");
        // timedelta(0, 1) is one second, so 10:00:00.250 becomes 10:00:01.
        Ref step = call_kw(timedelta.get(), {0, 1}, {});
        Ref whole = call_method_kw(moment.get(), "replace", {}, {{"microsecond", 0}});
        moment = Ref::checked(PyNumber_Add(whole.get(), step.get()));
    }
    char text[64];
    // Zero-padded fields make text that sorts in time order, as created_time strings do; a year
    // below 1000 is padded to four digits.
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ldZ", int_attr(moment.get(), "year"),
                  int_attr(moment.get(), "month"), int_attr(moment.get(), "day"), int_attr(moment.get(), "hour"),
                  int_attr(moment.get(), "minute"), int_attr(moment.get(), "second"));
    return Ref::checked(PyUnicode_FromString(text));
}

bool before_window(PyObject* created, PyObject* since) {
    // Both are str here, so the comparison cannot fail.
    return since && is_time_text(created) && PyUnicode_Compare(created, since) < 0;
}

bool in_window(PyObject* created, PyObject* since, PyObject* until) {
    // With both bounds open every record counts, even one without a created time.
    if (!since && !until) return true;
    if (!is_time_text(created)) return false;
    if (since && PyUnicode_Compare(created, since) < 0) return false;
    // until is exclusive: a post created exactly at until lies outside the window.
    if (until && PyUnicode_Compare(created, until) >= 0) return false;
    return true;
}

}  // namespace tarnwick::harvest
