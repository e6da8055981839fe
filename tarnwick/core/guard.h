// Error translation at the C boundary, exception guards, and the recursion guard.
#pragma once

#include "core/ref.h"

#include <exception>
#include <new>

namespace tarnwick {

// Turns whatever C++ threw into a set Python exception. Call only from a catch block.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// The body of every C entry point: f() returns a Ref; errors become NULL.
template <class F>
PyObject* trampoline(F&& f) noexcept {
    try {
        return f().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Same for entry points that return an int status (0 or -1).
template <class F>
int trampoline_status(F&& f) noexcept {
    try {
        f();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// Runs f(). If it raises, the exception is discarded whatever its class
// (KeyboardInterrupt and SystemExit included) and false is returned.
template <class F>
bool swallow_all(F&& f) {
    try {
        f();
        return true;
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return false;
    }
}

// Runs f(). An exception deriving from one of the given classes is discarded
// and false is returned; any other exception propagates.
template <class F>
bool swallow_matching(PyObject* classes, F&& f) {
    try {
        f();
        return true;
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(classes)) throw;
        PyErr_Clear();
        return false;
    }
}

// `except Exception`: interrupts and exits still propagate.
template <class F>
bool swallow_exception(F&& f) {
    return swallow_matching(PyExc_Exception, static_cast<F&&>(f));
}

// Long loops over plain dicts and lists run no Python code, so the
// interpreter would act on Ctrl-C only after them: tick() once per unit of
// work, and every few hundred units a pending signal's handler runs (and its
// exception, KeyboardInterrupt for Ctrl-C, is thrown).
class SignalCheck {
public:
    void tick() {
        if (++count_ % kEvery == 0 && PyErr_CheckSignals() < 0) throw_error_set();
    }

private:
    static constexpr unsigned kEvery = 256;
    unsigned count_ = 0;
};

// One level of a recursive walk; raises RecursionError instead of overflowing the stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tarnwick
