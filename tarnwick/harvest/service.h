// The chromedriver of a local Chrome: started by Selenium, told ready by a
// check of our own, and looked for once a run.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// A Service for webdriver.Chrome(options=..., service=...), or an empty Ref
// when `webdriver` is not Selenium's own package (a stand-in is called as
// it always was). Its readiness check asks chromedriver's /status over a
// plain socket: Selenium's builds a TLS context, reading the system's
// certificate bundle, at every start and stop (some 35 ms of the GIL each).
// After the first start (remember_found), the chromedriver and Chrome that
// Selenium found are named, so that it does not run its finder again.
Ref local_service(State& st, PyObject* module, PyObject* webdriver);

// Notes the chromedriver and Chrome a started service and its options name.
void remember_found(State& st, PyObject* service, PyObject* options);

// Names the remembered Chrome in options, unless they name one already.
void name_found_browser(State& st, PyObject* options);

}  // namespace tarnwick::harvest
