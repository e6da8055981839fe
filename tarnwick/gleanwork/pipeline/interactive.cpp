// The console entry: get_user_inputs, and the run of the module initialised
// as "__main__" (ask for the settings, scrape once, save, close the browser).
#include "pipeline/interactive.h"

#include "core/calls.h"
#include "core/errors.h"
#include "core/reading.h"
#include "pipeline/interactive_names.h"
#include "scraper.h"

#include <frameobject.h>  // PyFrame_New

namespace tarnwick {
namespace {

void bind_name(PyObject* module, PyObject* name, PyObject* value) {
    check(PyDict_SetItem(PyModule_GetDict(module), name, value));
}

using reading::contains;
using reading::truthy;

Ref stripped(const InteractiveNames& n, PyObject* answer) {
    return Ref::checked(PyObject_CallMethodNoArgs(answer, n.strip));
}

// input(prompt).strip(), through the built-in input as it is bound now.
Ref ask(const InteractiveNames& n, PyObject* module, PyObject* prompt) {
    Ref input = module_global(module, n.input);
    Ref answer = Ref::checked(PyObject_CallOneArg(input.get(), prompt));
    return stripped(n, answer.get());
}

// getpass.getpass(prompt).strip(): the typed characters are not echoed.
Ref ask_hidden(const InteractiveNames& n, PyObject* prompt) {
    Ref module = Ref::checked(PyImport_Import(n.getpass));
    Ref getpass = getattr(module.get(), n.getpass);
    Ref answer = Ref::checked(PyObject_CallOneArg(getpass.get(), prompt));
    return stripped(n, answer.get());
}

Ref no_settings() { return Ref::checked(PyTuple_Pack(4, Py_None, Py_None, Py_None, Py_None)); }

// `a, b, c, d = value`, with the interpreter's messages for a wrong count.
void unpack_four(PyObject* value, Ref (&out)[4]) {
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw_error_set();
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (PyErr_Occurred()) throw_error_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
            throw_error_set();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        throw_error_set();
    }
    if (PyErr_Occurred()) throw_error_set();
}

// scraper.<name>(*args), with `scraper` read from the module namespace now.
Ref call_scraper(PyObject* module, const InteractiveNames& n, PyObject* method,
                 std::initializer_list<PyObject*> args = {}, PyObject* kwname = nullptr) {
    Ref scraper = module_global(module, n.scraper);
    PyObject* stack[3];
    std::size_t count = 0;
    stack[count++] = scraper.get();
    for (PyObject* a : args) stack[count++] = a;
    Ref kwnames;
    std::size_t positional = count;
    if (kwname) {
        kwnames = Ref::checked(PyTuple_Pack(1, kwname));
        positional = count - 1;  // the last argument is passed by keyword
    }
    return Ref::checked(PyObject_VectorcallMethod(method, stack, positional, kwnames.get()));
}

// The guarded part of the run.
void run_steps(SharedState& st, PyObject* module) {
    const InteractiveNames& n = interactive_names(st);
    Ref get_inputs = module_global(module, st.core.get_user_inputs);
    Ref settings = Ref::checked(PyObject_CallNoArgs(get_inputs.get()));
    Ref values[4];
    unpack_four(settings.get(), values);
    PyObject* const names[4] = {n.email, n.password, n.page_url, n.num_posts};
    for (int i = 0; i < 4; ++i) bind_name(module, names[i], values[i].get());

    bool complete = true;
    for (PyObject* name : names) {
        Ref value = module_global(module, name);
        if (!truthy(value.get())) {
            complete = false;
            break;
        }
    }
    if (!complete) {
        // Rejected settings end the run silently with status 1.
        Ref exit = module_global(module, n.exit);
        Ref status = Ref::checked(PyLong_FromLong(1));
        Ref::checked(PyObject_CallOneArg(exit.get(), status.get()));
    }

    {
        Ref cls = module_global(module, st.core.FacebookScraper);
        Ref email = module_global(module, n.email);
        Ref password = module_global(module, n.password);
        Ref scraper = Ref::checked(PyObject_CallFunctionObjArgs(cls.get(), email.get(), password.get(), nullptr));
        bind_name(module, n.scraper, scraper.get());
    }
    call_scraper(module, n, n.initialize_driver);
    call_scraper(module, n, n.login);
    {
        Ref page_url = module_global(module, n.page_url);
        call_scraper(module, n, n.navigate_to_profile, {page_url.get()});
    }
    {
        Ref num_posts = module_global(module, n.num_posts);
        Ref posts = call_scraper(module, n, n.scrape_posts_graphql, {num_posts.get()}, n.num_posts);
        bind_name(module, n.posts_data, posts.get());
    }
    Ref posts = module_global(module, n.posts_data);
    if (truthy(posts.get())) {
        call_scraper(module, n, n.print_posts, {posts.get()});
        Ref posts_again = module_global(module, n.posts_data);
        Ref filename = call_scraper(module, n, n.save_to_json, {posts_again.get()});
        bind_name(module, n.filename, filename.get());
    }
}

// Adds an entry for a code-less frame named `function` in `file` to the
// traceback of the exception that is set. Building the frame runs no Python
// code with that exception pending; if it fails, the new error is raised with
// the pending one as its context.
void add_traceback_entry(const char* function, const char* file) {
    Ref frame;
    {
        ErrorScope pending;
        Ref globals = Ref::steal(PyDict_New());
        Ref code = globals ? Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, 0))) : Ref();
        if (code)
            frame = Ref::steal(reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    }
    if (!frame) return;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// traceback.print_exc() for the exception that is set, which is consumed.
// The exception is made the one "being handled" for the call, as inside an
// `except` block. Raises whatever the report itself raises.
void print_traceback(const InteractiveNames& n) {
    // The failure left the run's own code, which has no Python frame: name it
    // in the traceback so that the report starts where the run is.
    add_traceback_entry("<module>", "<tarnwick.gleanwork>");
    Ref exc = take_error();
    Handling handling(exc.get());
    Ref module = Ref::checked(PyImport_Import(n.str_traceback));
    Ref print_exc = getattr(module.get(), n.print_exc);
    Ref::checked(PyObject_CallNoArgs(print_exc.get()));
}

// The clean-up: scraper.close(), whatever it raises discarded, including the
// NameError of a scraper never created. A pending exception is kept.
void close_scraper(const InteractiveNames& n, PyObject* module) {
    ErrorScope pending;
    swallow_all([&] { call_scraper(module, n, n.close); });
}

}  // namespace

// What the console asks, and what it takes for a page's address.
constexpr char kEmailPrompt[] = "\U0001F4E7 Facebook Email: ";
constexpr char kPasswordPrompt[] = "\U0001F512 Facebook Password: ";
constexpr char kUrlPrompt[] = "\U0001F517 Facebook Page/Profile URL: ";
constexpr char kCountPrompt[] = "\U0001F4CA Number of posts to fetch: ";
constexpr char kSiteDomain[] = "facebook.com";

Ref get_user_inputs(SharedState& st, PyObject* module) {
    const InteractiveNames& n = interactive_names(st);
    Ref email = ask(n, module, text(kEmailPrompt).get());
    if (!truthy(email.get())) return no_settings();

    Ref password = ask_hidden(n, text(kPasswordPrompt).get());
    if (!truthy(password.get())) return no_settings();

    // Substring tests: the address is accepted as typed, scheme and domain anywhere in it.
    Ref page_url = ask(n, module, text(kUrlPrompt).get());
    if (!truthy(page_url.get()) || !contains(page_url.get(), text(kSiteDomain).get()) ||
        (!contains(page_url.get(), text("http://").get()) && !contains(page_url.get(), text("https://").get())))
        return no_settings();

    // Asked again, silently, until int() accepts the answer and it is above 0.
    Ref zero = Ref::checked(PyLong_FromLong(0));
    Ref num_posts;
    for (;;) {
        Ref answer = ask(n, module, text(kCountPrompt).get());
        Ref int_type = module_global(module, n.int_builtin);
        Ref number;
        const bool converted = swallow_matching(
            PyExc_ValueError, [&] { number = Ref::checked(PyObject_CallOneArg(int_type.get(), answer.get())); });
        if (!converted) continue;
        if (check(PyObject_RichCompareBool(number.get(), zero.get(), Py_GT))) {
            num_posts = std::move(number);
            break;
        }
    }
    return Ref::checked(PyTuple_Pack(4, email.get(), password.get(), page_url.get(), num_posts.get()));
}

void run_main_module(SharedState& st, PyObject* module) {
    const InteractiveNames& n = interactive_names(st);
    long status = 0;
    try {
        try {
            run_steps(st, module);
        } catch (const PyErrorSet&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                // Ctrl-C ends the run quietly, yet not as a success: the shell's
                // status for a run stopped by SIGINT.
                PyErr_Clear();
                status = 130;
            } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
                print_traceback(n);
                status = 1;
            } else {
                throw;  // SystemExit of rejected settings, among others
            }
        }
    } catch (const PyErrorSet&) {
        close_scraper(n, module);
        throw;
    }
    close_scraper(n, module);
    if (status) {
        // A failed run ends with status 1 after its traceback, an interrupted
        // one with 130; both after the clean-up.
        Ref code = Ref::checked(PyLong_FromLong(status));
        PyErr_SetObject(PyExc_SystemExit, code.get());
        throw_error_set();
    }
}

}  // namespace tarnwick
