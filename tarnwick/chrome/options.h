// The options every Chrome of this package starts with, shared by the modules.
#pragma once

#include "chrome/names.h"
#include "core/ref.h"

namespace tarnwick::chrome {

// webdriver.ChromeOptions() with the performance log of network events, a quiet
// headless browser, fewer automation traces and one of two user agents, then
// add_argument(a) for each a in extra_arguments (NULL: none). `webdriver` and
// `random` are read from the module's namespace now, so a test or a caller
// that rebinds them there is obeyed.
Ref build_options(PyObject* module, const ChromeOptionNames& n, PyObject* extra_arguments = nullptr);

// A new list of extra_arguments (an iterable, NULL: none) that also switches
// off the address-bar popup pages headless Chromium preloads (about a
// CPU-second a browser, for a popup nobody sees). Chrome reads only the last
// --disable-features, so every one given is merged into the one added last.
Ref lighter_arguments(PyObject* extra_arguments);

}  // namespace tarnwick::chrome
