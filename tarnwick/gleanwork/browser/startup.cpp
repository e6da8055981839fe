// Browser start-up: headless Chrome with performance logging and DevTools network capture.
#include "core/reading.h"
#include "methods.h"

#include <initializer_list>

namespace tarnwick {
namespace {

// obj.<name>(*args), result discarded.
void call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* stack[3] = {obj};
    std::size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    Ref::checked(PyObject_VectorcallMethod(name, stack, n, nullptr));
}

// The options handed to Chrome: performance log of network events, a quiet
// headless browser, fewer automation traces, and one of two user agents.
Ref build_options(Call& c) {
    const BrowserNames& n = c.st.browser;
    Ref options;
    {
        Ref webdriver = c.global(c.st.core.webdriver);
        options = Ref::checked(PyObject_CallMethodNoArgs(webdriver.get(), n.ChromeOptions));
    }
    PyObject* o = options.get();
    {
        reading::NewMapping logging;
        logging.set(n.performance, n.all);
        call_method(o, n.set_capability, {n.logging_prefs, logging.get()});
    }
    {
        reading::NewMapping perf;
        perf.set(n.enable_network, Py_True);
        perf.set(n.enable_page, Py_False);
        call_method(o, n.add_experimental_option, {n.perf_logging_prefs, perf.get()});
    }
    call_method(o, n.add_argument, {n.disable_notifications});
    call_method(o, n.add_argument, {n.disable_popup_blocking});
    {
        reading::NewMapping prefs;
        prefs.set(n.credentials_enable_service, Py_False);
        prefs.set(n.password_manager_enabled, Py_False);
        Ref block = Ref::checked(PyLong_FromLong(2));  // Chrome's "block" content setting
        prefs.set(n.notifications_setting, block);
        call_method(o, n.add_experimental_option, {n.prefs, prefs.get()});
    }
    call_method(o, n.add_argument, {n.disable_automation_controlled});
    {
        Ref switches = Ref::checked(PyList_New(0));
        check(PyList_Append(switches.get(), n.enable_automation));
        check(PyList_Append(switches.get(), n.enable_logging));
        call_method(o, n.add_experimental_option, {n.exclude_switches, switches.get()});
    }
    call_method(o, n.add_experimental_option, {n.use_automation_extension, Py_False});
    for (PyObject* argument : {n.disable_dev_shm_usage, n.no_sandbox, n.headless, n.disable_gpu, n.no_first_run,
                               n.disable_default_apps})
        call_method(o, n.add_argument, {argument});
    {
        Ref user_agents = Ref::checked(PyList_New(0));
        check(PyList_Append(user_agents.get(), n.user_agent_chrome_120));
        check(PyList_Append(user_agents.get(), n.user_agent_chrome_121));
        Ref random = c.global(c.st.core.random);
        Ref chosen = Ref::checked(PyObject_CallMethodOneArg(random.get(), n.choice, user_agents.get()));
        // f"user-agent={chosen}"
        Ref text = Ref::checked(PyObject_Format(chosen.get(), nullptr));
        Ref argument = Ref::checked(PyUnicode_Concat(n.user_agent_prefix, text.get()));
        call_method(o, n.add_argument, {argument.get()});
    }
    return options;
}

}  // namespace

Ref method_initialize_driver(Call& c, PyObject* const*) {
    const BrowserNames& n = c.st.browser;
    const CoreNames& core = c.st.core;
    Ref options = build_options(c);
    {
        // webdriver.Chrome(options=options); driver is assigned only once Chrome runs.
        Ref webdriver = c.global(core.webdriver);
        Ref chrome = getattr(webdriver.get(), n.Chrome);
        Ref kwnames = Ref::checked(PyTuple_Pack(1, n.options));
        PyObject* args[] = {options.get()};
        Ref driver = Ref::checked(PyObject_Vectorcall(chrome.get(), args, 0, kwnames.get()));
        check(PyObject_SetAttr(c.self, core.driver, driver.get()));
    }
    {
        Ref driver = c.attr(core.driver);
        call_method(driver.get(), n.execute_script, {n.hide_webdriver_script});
    }
    // The DevTools domains are a bonus: a browser that refuses them still runs,
    // and its performance log stays in force.
    swallow_exception([&] {
        for (PyObject* command : {n.network_enable, n.page_enable}) {
            Ref driver = c.attr(core.driver);
            Ref params = Ref::checked(PyDict_New());
            call_method(driver.get(), n.execute_cdp_cmd, {command, params.get()});
        }
    });
    return Ref::borrow(Py_None);
}

}  // namespace tarnwick
