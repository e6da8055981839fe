// Browsers on a WebDriver endpoint: a Selenium Grid, or a chromedriver started
// with --port on another machine.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// A browser started on the endpoint at url with Chrome's options, as an object
// of a subclass of webdriver.Remote that has get_log and execute_cdp_cmd as
// webdriver.Chrome has them, so that everything reading the capture sees the
// same driver either way. An endpoint that cannot be reached or starts no
// browser raises HarvestError.
Ref start_remote(State& st, PyObject* module, PyObject* webdriver, PyObject* options, PyObject* url);

// HarvestError naming the endpoint, unless its browser is a Chromium with the
// performance log (the capture reads nothing else).
void require_capture(State& st, PyObject* driver, PyObject* url);

}  // namespace tarnwick::harvest
