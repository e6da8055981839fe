// Time texts rendered in UTC: a text that ends in "Z" must be UTC whatever
// the machine's zone.
#include "extract/time_text.h"

namespace tarnwick {

Ref utc_time_text(Call& c, PyObject* timestamp, PyObject* format) {
    const ExtractNames& n = c.st.extract;
    Ref datetime = c.global(c.st.core.datetime);
    Ref moment = Ref::checked(PyObject_CallMethodObjArgs(datetime.get(), n.fromtimestamp, timestamp, c.st.utc, nullptr));
    return Ref::checked(PyObject_CallMethodOneArg(moment.get(), n.strftime, format));
}

Ref utc_now_text(Call& c, PyObject* format) {
    const ExtractNames& n = c.st.extract;
    Ref datetime = c.global(c.st.core.datetime);
    Ref moment = Ref::checked(PyObject_CallMethodOneArg(datetime.get(), n.now, c.st.utc));
    return Ref::checked(PyObject_CallMethodOneArg(moment.get(), n.strftime, format));
}

}  // namespace tarnwick
