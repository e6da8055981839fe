// The command's SIGINT and SIGTERM handlers.
#include "harvest/signals.h"

#include "core/errors.h"
#include <utility>

namespace tarnwick::harvest {
namespace {

// signal.signal(number, handler): the handler it replaces.
Ref set_handler(PyObject* signal_module, int number, PyObject* handler) {
    return call_method_kw(signal_module, "signal", {number, handler}, {});
}

}  // namespace

SignalHandlers::SignalHandlers(State& st, PyObject* module) {
    Ref threading = import_attr("threading");
    Ref current = call_method(threading.get(), "current_thread");
    Ref main = call_method(threading.get(), "main_thread");
    if (current.get() != main.get()) return;
    signal_ = import_attr("signal");
    Ref handler = attr(module, "_on_signal");
    st.received_signal = 0;
    st.pending_signal = 0;
    for (int i = 0; i < 2; ++i) previous_[i] = set_handler(signal_.get(), kSignals[i], handler.get());
}

SignalHandlers::~SignalHandlers() {
    if (!signal_) return;
    ErrorScope pending;
    Ref interrupt;
    for (int i = 0; i < 2; ++i) {
        if (!previous_[i]) continue;
        Ref failure;
        try {
            set_handler(signal_.get(), kSignals[i], previous_[i].get());
            continue;
        } catch (const PyErrorSet&) {
            failure = take_error();
        }
        // A destructor cannot raise: an interrupt meanwhile becomes the
        // pending error unless there is one already; other errors go.
        if (!pending.saved() && !interrupt && !PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception))
            interrupt = std::move(failure);
    }
    if (interrupt) PyErr_SetRaisedException(interrupt.release());
}

PyObject* on_signal(State& st, PyObject* signum) {
    const long number = PyLong_AsLong(signum);
    if (number == -1 && PyErr_Occurred()) return nullptr;
    // Once a signal is being handled, the browser is being closed: later ones wait.
    if ((st.deferring && !st.workers) || st.received_signal) {
        if (!st.received_signal) st.pending_signal = static_cast<int>(number);
        Py_RETURN_NONE;
    }
    st.received_signal = static_cast<int>(number);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

}  // namespace tarnwick::harvest
