// Chrome's options, as the class's initialize_driver has always set them.
#include "chrome/options.h"

#include "core/calls.h"
#include "core/compat.h"

#include <initializer_list>

namespace tarnwick::chrome {
namespace {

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

}  // namespace

Ref build_options(PyObject* module, const ChromeOptionNames& n, PyObject* extra_arguments) {
    Ref options;
    {
        Ref webdriver = module_global(module, n.webdriver);
        options = Ref::checked(PyObject_CallMethodNoArgs(webdriver.get(), n.ChromeOptions));
    }
    PyObject* o = options.get();
    call_method(o, n.set_capability, n.logging_prefs, new_dict({{n.performance, n.all}}).get());
    call_method(o, n.add_experimental_option, n.perf_logging_prefs,
                new_dict({{n.enable_network, Py_True}, {n.enable_page, Py_False}}).get());
    call_method(o, n.add_argument, n.disable_notifications);
    call_method(o, n.add_argument, n.disable_popup_blocking);
    {
        Ref block = Ref::checked(PyLong_FromLong(2));  // Chrome's "block" content setting
        Ref prefs = new_dict({{n.credentials_enable_service, Py_False},
                              {n.password_manager_enabled, Py_False},
                              {n.notifications_setting, block.get()}});
        call_method(o, n.add_experimental_option, n.prefs, prefs.get());
    }
    call_method(o, n.add_argument, n.disable_automation_controlled);
    call_method(o, n.add_experimental_option, n.exclude_switches,
                new_list({n.enable_automation, n.enable_logging}).get());
    call_method(o, n.add_experimental_option, n.use_automation_extension, Py_False);
    for (PyObject* argument : {n.disable_dev_shm_usage, n.no_sandbox, n.headless, n.disable_gpu, n.no_first_run,
                               n.disable_default_apps})
        call_method(o, n.add_argument, argument);
    {
        Ref user_agents = new_list({n.user_agent_chrome_120, n.user_agent_chrome_121});
        Ref random = module_global(module, n.random);
        Ref chosen = Ref::checked(PyObject_CallMethodOneArg(random.get(), n.choice, user_agents.get()));
        // f"user-agent={chosen}"
        Ref text = Ref::checked(PyObject_Format(chosen.get(), nullptr));
        Ref argument = Ref::checked(PyUnicode_Concat(n.user_agent_prefix, text.get()));
        call_method(o, n.add_argument, argument.get());
    }
    if (extra_arguments) {
        Ref iterator = Ref::checked(PyObject_GetIter(extra_arguments));
        while (Ref argument = Ref::steal(PyIter_Next(iterator.get()))) call_method(o, n.add_argument, argument.get());
        if (PyErr_Occurred()) throw_error_set();
    }
    return options;
}

Ref lighter_arguments(const ChromeOptionNames& n, PyObject* extra_arguments) {
    Ref arguments = Ref::checked(PyList_New(0));
    Ref features = Ref::checked(PyList_New(0));
    check(PyList_Append(features.get(), n.omnibox_popup_features));
    if (extra_arguments) {
        Ref iterator = Ref::checked(PyObject_GetIter(extra_arguments));
        while (Ref argument = Ref::steal(PyIter_Next(iterator.get()))) {
            const bool merged = PyUnicode_Check(argument.get()) &&
                                check(static_cast<int>(PyUnicode_Tailmatch(argument.get(), n.disable_features_prefix, 0,
                                                                           PY_SSIZE_T_MAX, -1))) == 1;
            if (!merged) {
                check(PyList_Append(arguments.get(), argument.get()));
                continue;
            }
            Ref named = Ref::checked(PyUnicode_Substring(argument.get(), PyUnicode_GET_LENGTH(n.disable_features_prefix),
                                                         PY_SSIZE_T_MAX));
            if (PyUnicode_GET_LENGTH(named.get()) > 0) check(PyList_Append(features.get(), named.get()));
        }
        if (PyErr_Occurred()) throw_error_set();
    }
    Ref joined = Ref::checked(PyUnicode_Join(n.comma, features.get()));
    Ref argument = Ref::checked(PyUnicode_Concat(n.disable_features_prefix, joined.get()));
    check(PyList_Append(arguments.get(), argument.get()));
    return arguments;
}

}  // namespace tarnwick::chrome
