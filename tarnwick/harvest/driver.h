// Starting and stopping the browser.
#pragma once

#include "harvest/state.h"

#include <string>

namespace tarnwick::harvest {

// A local Chrome with the class's options plus each of chrome_args (NULL or
// None: none), the address-bar popup pages switched off and, when proxy is
// a str, Chrome's proxy server. Selenium is imported here, not at module
// import, so the command starts quickly. Chrome or its driver missing raises
// HarvestError. With remote a str, the browser is started on that WebDriver
// endpoint instead (remote.h), which must give a Chromium with the
// performance log. With light, its tabs fetch no pictures, videos or fonts.
// The first browser of a run whose popup pages are still there says so.
Ref build_driver(State& st, PyObject* module, PyObject* chrome_args, PyObject* proxy, PyObject* remote = nullptr,
                 bool light = false);

// The browser's tab emptied for the next page: about:blank unloads the
// previous page (its documents, scripts and requests still running); the
// browser's cookies and the tab's set-up after start stay.
void open_blank_page(State& st, PyObject* driver);

// driver.quit(), whatever it raises short of an interrupt.
void quit_driver(State& st, PyObject* driver);

// A FacebookScraper whose driver is `driver`; email and password may be None.
Ref make_scraper(State& st, PyObject* driver, PyObject* email, PyObject* password);

// Runs f(); an error whose text names a network failure of the browser
// ("net::ERR_...") becomes HarvestError("the site could not be reached ...").
template <class F>
void on_site(State& st, F&& f);

void reraise_unreachable(State& st);

// Whether exc is Selenium's exception of that name
// (selenium.common.exceptions.<name>); false when Selenium has none.
bool is_selenium_error(PyObject* exc, const char* name);

// The text of an exception, first line only ("" when it has none).
std::string first_line(PyObject* exc);

template <class F>
void on_site(State& st, F&& f) {
    try {
        f();
    } catch (const PyErrorSet&) {
        reraise_unreachable(st);
        throw;
    }
}

}  // namespace tarnwick::harvest
