// The browser: started with the shared options, closed on every path.
#include "harvest/driver.h"

#include "chrome/options.h"
#include "chrome/startup.h"
#include "core/errors.h"
#include "harvest/progress.h"
#include "harvest/remote.h"
#include "harvest/service.h"

#include <cctype>
#include <string>

namespace tarnwick::harvest {
namespace {

// The module's `webdriver`, imported on first use when nobody bound one.
Ref webdriver_of(State& st, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref bound = dict_item(globals, st.n.str_webdriver);
    if (bound) return bound;
    Ref fromlist = Ref::checked(PyTuple_Pack(1, st.n.str_webdriver));
    Ref selenium = Ref::checked(PyImport_ImportModuleLevel("selenium", globals, nullptr, fromlist.get(), 0));
    Ref webdriver = getattr(selenium.get(), st.n.str_webdriver);
    check(PyDict_SetItem(globals, st.n.str_webdriver, webdriver.get()));
    return webdriver;
}

// What --light keeps the browser from fetching: pictures, videos and fonts,
// by the endings of their addresses (the site's carry a query after them).
constexpr const char* kMediaPatterns[] = {"*.jpg*", "*.jpeg*", "*.png*", "*.gif*",  "*.webp*", "*.avif*",
                                          "*.mp4*", "*.m4v*",  "*.webm*", "*.m3u8*", "*.woff*", "*.ttf*",
                                          "*.otf*"};

// The address-bar popup pages headless Chromium preloads, by the start of their address.
constexpr char kOmniboxPopup[] = "chrome://omnibox-popup";

// What a tab shows between pages: nothing, with nothing left running.
constexpr char kBlankPage[] = "about:blank";

// webdriver.Chrome(options=options), with our chromedriver service when it is
// Selenium's; a missing or failing Chrome told in one line.
Ref start_local(State& st, PyObject* module, PyObject* webdriver, PyObject* options) {
    Ref chrome = getattr(webdriver, st.n.Chrome);
    Ref service = local_service(st, module, webdriver);
    if (service) name_found_browser(st, options);
    Ref exc;
    try {
        Ref driver = service ? call_kw(chrome.get(), {}, {{st.n.options, options}, {st.browser.service, service.get()}})
                             : call_kw(chrome.get(), {}, {{st.n.options, options}});
        if (service) remember_found(st, service.get(), options);
        return driver;
    } catch (const PyErrorSet&) {
        exc = take_error();
    }
    if (is_selenium_error(exc.get(), "NoSuchDriverException")) {
        PyErr_SetString(st.harvest_error,
                        "Chrome or chromedriver not found; install them (on Debian: apt-get install chromium "
                        "chromium-driver)");
    } else if (is_selenium_error(exc.get(), "WebDriverException")) {
        const std::string line = first_line(exc.get());
        PyErr_Format(st.harvest_error, "Chrome could not be started: %s", line.c_str());
    } else {
        PyErr_SetRaisedException(exc.release());
        throw_error_set();
    }
    chain_error(std::move(exc));
    throw_error_set();
}

// A signal noted while the browser started, raised now.
[[noreturn]] void raise_pending_signal(State& st) {
    if (PyErr_Occurred()) clear_only(PyExc_Exception);  // a start that failed meanwhile: the interrupt wins
    st.received_signal = st.pending_signal;
    st.pending_signal = 0;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_error_set();
}

// --light: the media requests blocked in the browser's tab (for every page it opens).
void block_media(State& st, PyObject* driver) {
    Ref patterns = Ref::checked(PyList_New(0));
    for (const char* pattern : kMediaPatterns) check(PyList_Append(patterns.get(), text(pattern).get()));
    Ref params = Ref::checked(PyDict_New());
    check(PyDict_SetItem(params.get(), st.browser.urls, patterns.get()));
    try {
        call_method(driver, st.chrome.execute_cdp_cmd, st.browser.set_blocked_urls, params.get());
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref exc = take_error();
        raise_reason(st.harvest_error, "--light: the browser would not block pictures and videos (%s)",
                     first_line(exc.get()).c_str());
    }
}

// Whether the browser has a target whose address begins kOmniboxPopup.
bool has_popup_pages(State& st, PyObject* driver) {
    bool found = false;
    swallow_exception([&] {
        Ref popup = text(kOmniboxPopup);
        Ref params = Ref::checked(PyDict_New());
        Ref reply = call_method(driver, st.chrome.execute_cdp_cmd, st.browser.get_targets, params.get());
        Ref targets = Ref::checked(PyObject_GetItem(reply.get(), st.browser.target_infos));
        Ref iterator = Ref::checked(PyObject_GetIter(targets.get()));
        while (Ref target = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref url = Ref::checked(PyObject_GetItem(target.get(), st.browser.url));
            if (PyUnicode_Check(url.get()) &&
                check(static_cast<int>(PyUnicode_Tailmatch(url.get(), popup.get(), 0, PY_SSIZE_T_MAX, -1))))
                found = true;
        }
        if (PyErr_Occurred()) throw_error_set();
    });
    return found;
}

// Chromium renames the popup's features now and then: a browser that still
// preloads the popup pages is said, once a run, rather than silently paid for.
void tell_popup_pages(State& st, PyObject* driver) {
    if (st.omnibox_told) return;
    st.omnibox_told = true;
    if (has_popup_pages(st, driver))
        write_stderr("tarnwick: this Chrome still preloads its address-bar popup pages (chrome://omnibox-popup...) "
                     "although they are switched off; each browser costs about a CPU-second more\n");
}

}  // namespace

bool is_selenium_error(PyObject* exc, const char* name) {
    Ref cls;
    if (!swallow_exception([&] { cls = import_attr("selenium.common.exceptions", name); })) return false;
    return PyErr_GivenExceptionMatches(exc, cls.get()) != 0;
}

std::string first_line(PyObject* exc) {
    Ref text = Ref::steal(PyObject_Str(exc));
    if (!text) {
        clear_only(PyExc_Exception);
        return {};
    }
    const char* data = PyUnicode_AsUTF8(text.get());
    if (!data) {
        clear_only(PyExc_Exception);
        return {};
    }
    std::string line(data);
    const std::size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    return line;
}

void reraise_unreachable(State& st) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    Ref exc = take_error();
    const std::string text = first_line(exc.get());
    const std::size_t at = text.find("net::ERR_");
    if (at == std::string::npos) {
        PyErr_SetRaisedException(exc.release());
        return;
    }
    std::size_t end = at;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                 text[end] == ':'))
        ++end;
    PyErr_Format(st.harvest_error, "the site could not be reached (%s)", text.substr(at, end - at).c_str());
    chain_error(std::move(exc));
}

Ref build_driver(State& st, PyObject* module, PyObject* chrome_args, PyObject* proxy, PyObject* remote,
                 bool light) {
    Ref extra = chrome::lighter_arguments(chrome_args && chrome_args != Py_None ? chrome_args : nullptr);
    if (proxy && proxy != Py_None) {
        Ref argument = Ref::checked(PyUnicode_Concat(text("--proxy-server=").get(), proxy));
        check(PyList_Append(extra.get(), argument.get()));
    }
    Ref webdriver = webdriver_of(st, module);
    Ref options = chrome::build_options(module, st.chrome, extra.get());
    const bool on_endpoint = remote && remote != Py_None;
    // A signal that arrives while Chrome starts is held back until the driver
    // exists, so that it can be closed; otherwise the browser would outlive us.
    // Worker threads start browsers while the main thread waits: there the
    // signal is raised at once, and the pool closes what its workers started.
    const bool defer = !st.workers;
    if (defer) st.deferring = true;
    Ref driver;
    try {
        driver = on_endpoint ? start_remote(st, module, webdriver.get(), options.get(), remote)
                             : start_local(st, module, webdriver.get(), options.get());
    } catch (const PyErrorSet&) {
        if (defer) st.deferring = false;
        if (defer && st.pending_signal) raise_pending_signal(st);
        throw;
    }
    if (defer) st.deferring = false;
    if (defer && st.pending_signal) {
        quit_driver(st, driver.get());
        raise_pending_signal(st);
    }
    try {
        if (on_endpoint) require_capture(st, driver.get(), remote);
        chrome::prepare_started(st.chrome, [&] { return Ref::borrow(driver.get()); });
        if (light) block_media(st, driver.get());
        tell_popup_pages(st, driver.get());
    } catch (const PyErrorSet&) {
        quit_driver(st, driver.get());  // keeps the error that ended the set-up
        throw;
    }
    return driver;
}

void open_blank_page(State& st, PyObject* driver) { call_method(driver, st.browser.get, text(kBlankPage).get()); }

void quit_driver(State& st, PyObject* driver) {
    if (!driver || driver == Py_None) return;
    // A pending error (the reason we are closing) is kept across the call, and
    // a signal meanwhile waits until the browser is gone.
    ErrorScope closing;
    if (st.workers) {  // a worker thread or the pool: signals are not held back
        swallow_exception([&] { call_method(driver, st.n.quit); });
        return;
    }
    const bool was_deferring = st.deferring;
    st.deferring = true;
    swallow_exception([&] { call_method(driver, st.n.quit); });
    st.deferring = was_deferring;
    if (!was_deferring && st.pending_signal) {
        st.received_signal = st.pending_signal;
        st.pending_signal = 0;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw_error_set();
    }
}

Ref make_scraper(State& st, PyObject* driver, PyObject* email, PyObject* password) {
    Ref gleanwork = import_attr("tarnwick.gleanwork");
    Ref cls = getattr(gleanwork.get(), st.n.FacebookScraper);
    Ref none = text("");  // the class's own default for each
    PyObject* args[] = {email == Py_None ? none.get() : email, password == Py_None ? none.get() : password};
    Ref scraper = Ref::checked(PyObject_Vectorcall(cls.get(), args, 2, nullptr));
    check(PyObject_SetAttr(scraper.get(), st.n.driver, driver));
    return scraper;
}

}  // namespace tarnwick::harvest
