// Carrying a Python error through C++: the indicator put aside for a scope,
// and an error chained to the one that led to it.
#pragma once

#include "core/ref.h"

#include <utility>

namespace tarnwick {

// The error now set, taken out of the indicator; an empty Ref when none is.
inline Ref take_error() noexcept { return Ref::steal(PyErr_GetRaisedException()); }

enum class Link {
    cause,    // raise new from earlier
    context,  // new raised while handling earlier
};

// The error now set gets `earlier` as its __cause__ or __context__ (steals
// earlier). With no error set, earlier is set again.
inline void chain_error(Ref earlier, Link link = Link::cause) noexcept {
    Ref now = take_error();
    if (!now) {
        PyErr_SetRaisedException(earlier.release());
        return;
    }
    if (earlier && earlier.get() != now.get()) {
        if (link == Link::cause)
            PyException_SetCause(now.get(), earlier.release());
        else
            PyException_SetContext(now.get(), earlier.release());
    }
    PyErr_SetRaisedException(now.release());
}

// Puts the error indicator aside for the scope, so that clean-up can call
// Python with none set, and puts it back at the end. An error the scope
// itself leaves set wins, with the saved one as its context, as in an
// `except` block.
class ErrorScope {
public:
    ErrorScope() noexcept : saved_(take_error()) {}
    ~ErrorScope() {
        if (!saved_) return;
        if (PyErr_Occurred())
            chain_error(std::move(saved_), Link::context);
        else
            PyErr_SetRaisedException(saved_.release());
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    // The error put aside (borrowed); NULL when none was set.
    PyObject* saved() const noexcept { return saved_.get(); }

private:
    Ref saved_;
};

// While it lives, exc is the exception being handled (sys.exception()), as
// inside an `except` or `finally` block; NULL leaves the handled one as it is.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept : outer_(Ref::steal(PyErr_GetHandledException())) {
        if (exc) PyErr_SetHandledException(exc);
    }
    ~Handling() { PyErr_SetHandledException(outer_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref outer_;
};

}  // namespace tarnwick
