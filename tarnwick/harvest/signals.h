// The command's SIGINT and SIGTERM handlers.
#pragma once

#include "harvest/state.h"

#include <csignal>

namespace tarnwick::harvest {

// signal.signal(signum, handler) for SIGINT and SIGTERM, the old handlers
// kept and put back on leaving. Only the main thread may do this; elsewhere
// nothing is installed.
class SignalHandlers {
public:
    SignalHandlers(State& st, PyObject* module);
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    Ref signal_;
    Ref previous_[2];
};

// The handler the command installs (module._on_signal): KeyboardInterrupt at
// once, or, while a browser is being started or closed, the signal noted and
// raised once it can be.
PyObject* on_signal(State& st, PyObject* signum);

}  // namespace tarnwick::harvest
