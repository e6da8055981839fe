// WebDriver endpoints. Selenium's Remote has neither get_log nor
// execute_cdp_cmd in every version, so the driver made here sends the
// standard commands itself: getLog (the endpoint's log command) and
// executeCdpCommand (Chromium's DevTools command endpoint).
#include "harvest/remote.h"

#include "core/arguments.h"
#include "core/errors.h"
#include "harvest/driver.h"

#include <cctype>
#include <string>

namespace tarnwick::harvest {
namespace {

// driver.execute(command, params)["value"]
Ref execute_value(State& st, PyObject* driver, PyObject* command, PyObject* params) {
    // A null params stands for a command sent without parameters (the log-types query below); the
    // reply is read as a mapping, and a reply without the "value" item raises from
    // PyObject_GetItem.
    Ref reply = params ? call_method(driver, st.remote.execute, command, params)
                       : call_method(driver, st.remote.execute, command);
    return Ref::checked(PyObject_GetItem(reply.get(), st.remote.value));
}

// get_log(self, log_type): the entries of one of the endpoint's logs.
PyObject* remote_get_log(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return trampoline([&] {
        State& st = state(module);
        PyObject *self = nullptr, *log_type = nullptr;
        // Self comes first because the function is wrapped as an instance method (see method
        // below), so Python passes the driver ahead of the caller's log_type.
        bind_params("get_log", {{st.remote.self, &self}, {st.remote.log_type, &log_type}}, -1, 0, args, nargsf,
                    kwnames);
        Ref params = Ref::checked(PyDict_New());
        // The log type goes to the endpoint unchecked, as the only member of the command's
        // parameters.
        check(PyDict_SetItem(params.get(), st.remote.type, log_type));
        return execute_value(st, self, st.remote.get_log_command, params.get());
    });
}

// execute_cdp_cmd(self, cmd, cmd_args): one DevTools command and its result.
PyObject* remote_execute_cdp_cmd(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) noexcept {
    return trampoline([&] {
        State& st = state(module);
        PyObject *self = nullptr, *cmd = nullptr, *cmd_args = nullptr;
        const RemoteNames& n = st.remote;
        bind_params("execute_cdp_cmd", {{n.self, &self}, {n.cmd, &cmd}, {n.cmd_args, &cmd_args}}, -1, 0, args, nargsf,
                    kwnames);
        Ref params = Ref::checked(PyDict_New());
        // The DevTools command's name and its arguments become the cmd and params members of the
        // request body that the executeCdpCommand route posts.
        check(PyDict_SetItem(params.get(), st.remote.cmd, cmd));
        check(PyDict_SetItem(params.get(), st.remote.params, cmd_args));
        return execute_value(st, self, st.remote.cdp_command, params.get());
    });
}

// Both definitions live for the whole program, because each function object made by
// PyCFunction_NewEx keeps a pointer to its PyMethodDef.
PyMethodDef get_log_def = {"get_log", fastcall_method(remote_get_log), METH_FASTCALL | METH_KEYWORDS,
                           "get_log(log_type)\n--\n\nThe entries of one of the endpoint's logs (its getLog command)."};
PyMethodDef execute_cdp_cmd_def = {
    "execute_cdp_cmd", fastcall_method(remote_execute_cdp_cmd), METH_FASTCALL | METH_KEYWORDS,
    "execute_cdp_cmd(cmd, cmd_args)\n--\n\nOne DevTools command through the endpoint; its result."};

// A function of this module that binds as a method.
Ref method(PyObject* module, PyMethodDef* def) {
    Ref name = Ref::checked(PyModule_GetNameObject(module));
    // The module is the C function's bound first argument and its name becomes the function's
    // module; PyInstanceMethod_New then makes the function bind like a Python function, so an
    // instance lookup prepends the driver to the arguments.
    Ref function = Ref::checked(PyCFunction_NewEx(def, module, name.get()));
    return Ref::checked(PyInstanceMethod_New(function.get()));
}

// The subclass of webdriver.Remote, made once for each Remote it is given
// (a caller may rebind the module's webdriver).
Ref remote_class(State& st, PyObject* module, PyObject* webdriver) {
    Ref base = getattr(webdriver, st.remote.Remote);
    // The cached class is reused only while the attribute named by st.remote.base is the identical
    // Remote object; another Remote, for example after webdriver is rebound, gets a new class that
    // replaces the cache.
    if (st.remote_class) {
        Ref made_from = getattr(st.remote_class, st.remote.base);
        if (made_from.get() == base.get()) return Ref::borrow(st.remote_class);
    }
    Ref ns = Ref::checked(PyDict_New());
    Ref module_name = Ref::checked(PyModule_GetNameObject(module));
    Ref doc = Ref::checked(PyUnicode_FromString(
        "A browser on a WebDriver endpoint, with Chrome's get_log and execute_cdp_cmd."));
    check(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    check(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
    check(PyDict_SetItemString(ns.get(), "get_log", method(module, &get_log_def).get()));
    check(PyDict_SetItemString(ns.get(), "execute_cdp_cmd", method(module, &execute_cdp_cmd_def).get()));
    Ref bases = Ref::checked(PyTuple_Pack(1, base.get()));
    // The subclass is built by the base's own metaclass rather than by type, as a class statement
    // would build it, so a Remote with a custom metaclass still gets a consistent class.
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
    Ref cls = Ref::checked(PyObject_CallFunctionObjArgs(metaclass, st.remote.class_name, bases.get(), ns.get(), nullptr));
    // The cache takes its own reference and releases the class it held before; cls keeps the
    // reference that is returned.
    Py_XSETREF(st.remote_class, cls.new_ref());
    return cls;
}

// The command executor knows executeCdpCommand when Selenium picked its
// Chromium connection for the options; any other connection learns it here.
void ensure_cdp_command(State& st, PyObject* driver) {
    Ref executor = getattr(driver, st.remote.command_executor);
    PyObject* known = nullptr;
    // An executor without get_command, or whose get_command gives None for the DevTools command,
    // has no route for it yet.
    check(get_optional_attr(executor.get(), st.remote.get_command, &known));
    if (known) {
        Ref get_command = Ref::steal(known);
        Ref route = Ref::checked(PyObject_CallOneArg(get_command.get(), st.remote.cdp_command));
        if (route.get() != Py_None) return;
    }
    // The DevTools command endpoint of a Chromium behind WebDriver.
    Ref path = text("/session/$sessionId/goog/cdp/execute");
    // The route is added as a POST; Selenium's executor fills in the $sessionId placeholder for
    // each request.
    call_method(executor.get(), st.remote.add_command, st.remote.cdp_command, st.remote.post, path.get());
}

bool is_chromium(PyObject* name) {
    // Only a str name can match, and a name that cannot be encoded as UTF-8 counts as no match.
    // The comparison ignores ASCII case: "Chrome" lowers to "chrome" and matches, while "firefox"
    // does not.
    if (!name || !PyUnicode_Check(name)) return false;
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) {
        clear_only(PyExc_Exception);
        return false;
    }
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered == "chrome" || lowered == "chromium" || lowered == "chrome-headless-shell";
}

}  // namespace

Ref start_remote(State& st, PyObject* module, PyObject* webdriver, PyObject* options, PyObject* url) {
    Ref cls = remote_class(st, module, webdriver);
    Ref driver;
    try {
        // The class is called with the url as command_executor and the options as options, both
        // passed by keyword.
        driver = call_kw(cls.get(), {}, {{st.remote.command_executor, url}, {st.n.options, options}});
    } catch (const PyErrorSet&) {
        // Only Exception subclasses are reworded; KeyboardInterrupt and SystemExit pass through
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref exc = take_error();
        const std::string line = first_line(exc.get());
        // Selenium's own errors come from an endpoint that answered; anything
        // else (refused, unknown host, timed out) from one that did not.
        const bool answered = is_selenium_error(exc.get(), "WebDriverException");
        // %U takes url as a str object, and line is the first line of the original error's
        // message.
        PyErr_Format(st.harvest_error, answered ? "the WebDriver endpoint at %U started no browser: %s"
                                                : "the WebDriver endpoint at %U could not be reached: %s",
                     url, line.c_str());
        // The original exception stays attached to the new HarvestError, so the endpoint's full
        // message is not lost.
        chain_error(std::move(exc));
        throw_error_set();
    }
    try {
        ensure_cdp_command(st, driver.get());
    } catch (const PyErrorSet&) {
        // A browser already started is quit before the error goes on, so a failed setup leaves no
        // session open on the endpoint.
        quit_driver(st, driver.get());
        throw;
    }
    return driver;
}

void require_capture(State& st, PyObject* driver, PyObject* url) {
    Ref capabilities = getattr(driver, st.remote.capabilities);
    // Capabilities that are not a dict give an empty name, which is_chromium rejects and the
    // message then shows as "no browser name".
    Ref name = PyDict_Check(capabilities.get()) ? dict_item(capabilities.get(), st.remote.browserName) : Ref();
    if (!is_chromium(name.get())) {
        Ref shown = name ? Ref::checked(PyObject_Repr(name.get())) : Ref::checked(PyUnicode_FromString("no browser name"));
        raise_reason(st.harvest_error,
                     "the WebDriver endpoint at %U gives %U, not Chrome or Chromium: the capture needs Chromium's "
                     "performance log and DevTools commands",
                     url, shown.get());
    }
    Ref types;
    try {
        // The endpoint's log types come from its own command, with no parameters.
        types = execute_value(st, driver, st.remote.log_types_command, nullptr);
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref exc = take_error();
        raise_reason(st.harvest_error, "the WebDriver endpoint at %U does not list its logs (%s): the capture needs "
                     "the performance log", url, first_line(exc.get()).c_str());
    }
    // A reply that is not a sequence, or one without the performance entry, is refused; a -1 from
    // PySequence_Contains raises through check.
    if (!PySequence_Check(types.get()) || check(PySequence_Contains(types.get(), st.round.performance)) != 1) {
        Ref shown = Ref::checked(PyObject_Repr(types.get()));
        raise_reason(st.harvest_error,
                     "the WebDriver endpoint at %U gives no performance log (its logs: %U): the capture needs it", url,
                     shown.get());
    }
}

}  // namespace tarnwick::harvest
