// Chrome's options, as the class's initialize_driver has always set them.
#include "chrome/options.h"

#include "core/calls.h"
#include "core/compat.h"

#include <initializer_list>
#include <span>

namespace tarnwick::chrome {
namespace {

// Chrome's switches, in the order the class gives them: two before its
// preferences, one after, then the quiet headless ones after its
// experimental options.
constexpr const char* kFirstSwitches[] = {"--disable-notifications", "--disable-popup-blocking"};
constexpr char kHideAutomation[] = "--disable-blink-features=AutomationControlled";
constexpr const char* kHeadlessSwitches[] = {"--disable-dev-shm-usage", "--no-sandbox", "--headless",
                                             "--disable-gpu", "--no-first-run", "--disable-default-apps"};

// The user agents one of which each browser is given at random.
constexpr const char* kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
};

// Chrome reads only the last of these; the features after it are a comma list.
constexpr char kDisableFeatures[] = "--disable-features=";
// The address bar's popup pages, under the names Chromium has given them.
constexpr char kOmniboxPopupFeatures[] = "WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup";

Ref new_dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
    Ref d = Ref::checked(PyDict_New());
    for (const auto& [key, value] : items) check(PyDict_SetItem(d.get(), key, value));
    return d;
}

Ref new_list(std::initializer_list<PyObject*> items) {
    Ref l = Ref::checked(PyList_New(0));
    for (PyObject* item : items) check(PyList_Append(l.get(), item));
    return l;
}

void add_switches(const ChromeOptionNames& n, PyObject* options, std::span<const char* const> switches) {
    for (const char* name : switches) call_method(options, n.add_argument, text(name).get());
}

}  // namespace

Ref build_options(PyObject* module, const ChromeOptionNames& n, PyObject* extra_arguments) {
    Ref options;
    {
        Ref webdriver = module_global(module, n.str_webdriver);
        options = Ref::checked(PyObject_CallMethodNoArgs(webdriver.get(), n.ChromeOptions));
    }
    PyObject* o = options.get();
    call_method(o, n.set_capability, n.logging_prefs, new_dict({{n.performance, n.all}}).get());
    call_method(o, n.add_experimental_option, n.perf_logging_prefs,
                new_dict({{n.enable_network, Py_True}, {n.enable_page, Py_False}}).get());
    add_switches(n, o, kFirstSwitches);
    {
        Ref block = Ref::checked(PyLong_FromLong(2));  // Chrome's "block" content setting
        Ref prefs = new_dict({{n.credentials_enable_service, Py_False},
                              {n.password_manager_enabled, Py_False},
                              {n.notifications_setting, block.get()}});
        call_method(o, n.add_experimental_option, n.prefs, prefs.get());
    }
    call_method(o, n.add_argument, text(kHideAutomation).get());
    call_method(o, n.add_experimental_option, n.exclude_switches,
                new_list({n.enable_automation, n.enable_logging}).get());
    call_method(o, n.add_experimental_option, n.use_automation_extension, Py_False);
    add_switches(n, o, kHeadlessSwitches);
    {
        Ref user_agents = Ref::checked(PyList_New(0));
        for (const char* agent : kUserAgents) check(PyList_Append(user_agents.get(), text(agent).get()));
        Ref random = module_global(module, n.str_random);
        Ref chosen = call_method(random.get(), n.choice, user_agents.get());
        Ref shown = Ref::checked(PyObject_Format(chosen.get(), nullptr));  // f"user-agent={chosen}"
        Ref argument = Ref::checked(PyUnicode_FromFormat("user-agent=%U", shown.get()));
        call_method(o, n.add_argument, argument.get());
    }
    if (extra_arguments) {
        Ref iterator = Ref::checked(PyObject_GetIter(extra_arguments));
        while (Ref argument = Ref::steal(PyIter_Next(iterator.get()))) call_method(o, n.add_argument, argument.get());
        if (PyErr_Occurred()) throw_error_set();
    }
    return options;
}

Ref lighter_arguments(PyObject* extra_arguments) {
    Ref arguments = Ref::checked(PyList_New(0));
    Ref features = Ref::checked(PyList_New(0));
    check(PyList_Append(features.get(), text(kOmniboxPopupFeatures).get()));
    Ref prefix = text(kDisableFeatures);
    if (extra_arguments) {
        Ref iterator = Ref::checked(PyObject_GetIter(extra_arguments));
        while (Ref argument = Ref::steal(PyIter_Next(iterator.get()))) {
            const bool merged = PyUnicode_Check(argument.get()) &&
                                check(static_cast<int>(PyUnicode_Tailmatch(argument.get(), prefix.get(), 0,
                                                                           PY_SSIZE_T_MAX, -1))) == 1;
            if (!merged) {
                check(PyList_Append(arguments.get(), argument.get()));
                continue;
            }
            Ref named = Ref::checked(PyUnicode_Substring(argument.get(), PyUnicode_GET_LENGTH(prefix.get()),
                                                         PY_SSIZE_T_MAX));
            if (PyUnicode_GET_LENGTH(named.get()) > 0) check(PyList_Append(features.get(), named.get()));
        }
        if (PyErr_Occurred()) throw_error_set();
    }
    Ref joined = Ref::checked(PyUnicode_Join(text(",").get(), features.get()));
    Ref argument = Ref::checked(PyUnicode_Concat(prefix.get(), joined.get()));
    check(PyList_Append(arguments.get(), argument.get()));
    return arguments;
}

}  // namespace tarnwick::chrome
