// Module tarnwick.harvest: multi-phase initialisation, the Python API, and
// the console entry `main`. Selenium and tarnwick.gleanwork are imported on
// first use, so that `tarnwick --help` and the start of a run stay quick.
#include "core/module_state.h"
#include "harvest/command.h"
#include "harvest/driver.h"
#include "harvest/formats.h"
#include "harvest/runs.h"
#include "harvest/session.h"
#include "harvest/store/api.h"
#include "harvest/timing.h"
#include "harvest/window.h"

#include <cstdarg>
#include <new>

namespace tarnwick::harvest {

State& state(PyObject* module) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (!st) throw_error_set();
    if (!st->harvest_error) {
        PyErr_SetString(PyExc_RuntimeError, "tarnwick.harvest is not initialised or has been torn down");
        throw_error_set();
    }
    return *st;
}

void raise_reason(PyObject* cls, PyObject* reason) {
    PyErr_SetObject(cls, reason);
    throw_error_set();
}

void raise_reason(PyObject* cls, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyObject* reason = PyUnicode_FromFormatV(format, va);
    va_end(va);
    if (!reason) throw_error_set();
    Ref held = Ref::steal(reason);
    raise_reason(cls, held.get());
}

bool stream_is_terminal(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return false;
    Ref answer = Ref::steal(PyObject_CallMethod(stream, "isatty", nullptr));
    // A stream that cannot answer (no isatty, or an answer without a truth
    // value) is taken as no terminal: progress then falls back to plain lines.
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) clear_only(PyExc_Exception);
    return truth == 1;
}

void sleep_for(State& st, PyObject* module, double seconds) {
    Ref time_module = global(module, st.n.time);
    Ref value = Ref::checked(PyFloat_FromDouble(seconds));
    call_method(time_module.get(), st.n.sleep, {value.get()});
}

namespace {

// The keyword arguments the runs take: where the browser starts and who signs
// in, the limits of a harvest, and the progress callback.
struct Arguments {
    RunOptions run;
    PyObject* progress = Py_None;
    long posts = 10;
    long max_scrolls = 300;
    PyObject* since = Py_None;
    PyObject* until = Py_None;
    PyObject* known = Py_None;

    // The named session file, else the default one; held by the returned Ref.
    Ref session_or_default() {
        Ref session = run.session == Py_None ? default_session_path() : Ref::borrow(run.session);
        run.session = session.get();
        return session;
    }

    // The limits, valid while this object lives (it holds the window's bounds).
    HarvestLimits limits() {
        if (posts < 0 || max_scrolls < 0) {
            PyErr_SetString(PyExc_ValueError, "posts and max_scrolls must be 0 or more");
            throw_error_set();
        }
        HarvestLimits limits{posts, max_scrolls};
        if (since != Py_None) limits.since = (since_bound = window_bound(since)).get();
        if (until != Py_None) limits.until = (until_bound = window_bound(until)).get();
        if (limits.since && limits.until && PyUnicode_Compare(limits.since, limits.until) >= 0) {
            PyErr_SetString(PyExc_ValueError, "since must be before until");
            throw_error_set();
        }
        if (known != Py_None) {
            known_list = Ref::checked(PySequence_List(known));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known_list.get()); ++i) {
                if (!PyDict_Check(PyList_GET_ITEM(known_list.get(), i))) {
                    PyErr_SetString(PyExc_TypeError, "known records must be dicts");
                    throw_error_set();
                }
            }
            limits.known = known_list.get();
        }
        return limits;
    }

private:
    Ref since_bound, until_bound, known_list;
};

bool two_arguments(const char* name, Py_ssize_t nargs) {
    if (nargs == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", name, nargs);
    return false;
}

template <class F>
PyObject* entry(PyObject* module, F&& f) noexcept {
    return trampoline([&] { return f(state(module)); });
}

PyObject* py_build_driver(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"chrome_args", "proxy", "remote", nullptr};
    Arguments a;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:build_driver", const_cast<char**>(keywords), &a.run.chrome_args,
                                     &a.run.proxy, &a.run.remote))
        return nullptr;
    return entry(module,
                 [&](State& st) { return build_driver(st, module, a.run.chrome_args, a.run.proxy, a.run.remote); });
}

PyObject* py_harvest_page(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"driver", "page_url", "posts",    "max_scrolls", "since", "until",
                                     "known",  "session",  "email",    "password",    "progress", nullptr};
    Arguments a;
    PyObject *driver, *page_url;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|$llOOOOOOO:harvest_page", const_cast<char**>(keywords),
                                     &driver, &page_url, &a.posts, &a.max_scrolls, &a.since, &a.until, &a.known,
                                     &a.run.session, &a.run.email, &a.run.password, &a.progress))
        return nullptr;
    return entry(module, [&](State& st) {
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        return harvest_page(st, module, driver, page_url, a.limits(), a.run, progress);
    });
}

PyObject* py_scrape_page(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"page_url", "posts",    "max_scrolls", "since", "until",    "known",
                                     "session",  "chrome_args", "proxy",    "email", "password", "progress",
                                     "remote",   nullptr};
    Arguments a;
    PyObject* page_url;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|$llOOOOOOOOOO:scrape_page", const_cast<char**>(keywords),
                                     &page_url, &a.posts, &a.max_scrolls, &a.since, &a.until, &a.known,
                                     &a.run.session, &a.run.chrome_args, &a.run.proxy, &a.run.email, &a.run.password,
                                     &a.progress, &a.run.remote))
        return nullptr;
    return entry(module, [&](State& st) {
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        return scrape_page(st, module, page_url, a.limits(), a.run, progress);
    });
}

PyObject* py_login(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"session", "chrome_args", "proxy", "email", "password", "progress", "remote", nullptr};
    Arguments a;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOO:login", const_cast<char**>(keywords), &a.run.session,
                                     &a.run.chrome_args, &a.run.proxy, &a.run.email, &a.run.password, &a.progress,
                                     &a.run.remote))
        return nullptr;
    return entry(module, [&](State& st) {
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        login(st, module, a.run, progress);
        return session;
    });
}

PyObject* py_status(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"session", "chrome_args", "proxy", "progress", "remote", nullptr};
    Arguments a;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:status", const_cast<char**>(keywords), &a.run.session,
                                     &a.run.chrome_args, &a.run.proxy, &a.progress, &a.run.remote))
        return nullptr;
    return entry(module, [&](State& st) {
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        try {
            require_status(st, module, a.run, progress);
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(st.not_signed_in)) throw;
            PyErr_Clear();
            return Ref::borrow(Py_False);
        }
        return Ref::borrow(Py_True);
    });
}

PyObject* py_default_session_path(PyObject* module, PyObject*) noexcept {
    return entry(module, [&](State&) { return default_session_path(); });
}

PyObject* py_load_session(PyObject* module, PyObject* path) noexcept {
    return entry(module, [&](State& st) { return load_session(st, module, path); });
}

PyObject* py_save_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_arguments("save_session", nargs)) return nullptr;
    return entry(module, [&](State& st) {
        save_session(st, module, args[0], args[1]);
        return Ref::borrow(Py_None);
    });
}

PyObject* py_apply_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_arguments("apply_session", nargs)) return nullptr;
    return entry(module, [&](State& st) {
        return Ref::borrow(apply_session(st, module, args[0], args[1]) ? Py_True : Py_False);
    });
}

PyObject* py_encode_records(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"records", "format", nullptr};
    PyObject* records;
    PyObject* format = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|U:encode_records", const_cast<char**>(keywords), &records,
                                     &format))
        return nullptr;
    return entry(module, [&](State& st) {
        const Format f = format ? parse_format(format) : Format::json;
        return encode_records(st, module, records, f);
    });
}

PyObject* py_write_records(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"records", "output", "format", nullptr};
    PyObject *records, *output;
    PyObject* format = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|U:write_records", const_cast<char**>(keywords), &records,
                                     &output, &format))
        return nullptr;
    return entry(module, [&](State& st) {
        const Format f = format ? parse_format(format) : Format::json;
        write_records(st, module, records, f, output);
        return Ref::borrow(Py_None);
    });
}

PyObject* py_main(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"argv", nullptr};
    PyObject* argv = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:main", const_cast<char**>(keywords), &argv)) return nullptr;
    return entry(module, [&](State& st) {
        const int status = run_command(st, module, argv);
        return Ref::checked(PyLong_FromLong(status));
    });
}

PyObject* py_on_signal(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!two_arguments("_on_signal", nargs)) return nullptr;
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (!st) return nullptr;
    return on_signal(*st, args[0]);
}

PyObject* py_round_stats(PyObject* module, PyObject*) noexcept {
    return entry(module, [&](State& st) {
        return last_round_stats(st);
    });
}

// The newest-first key: created_time, or the epoch when it is empty or missing.
PyObject* py_sort_key(PyObject* module, PyObject* record) noexcept {
    return entry(module, [&](State& st) {
        Ref created = PyDict_Check(record) ? dict_item(record, st.round.created_time)
                                           : Ref::checked(PyObject_CallMethodOneArg(record, st.n.get, st.round.created_time));
        if (created && check(PyObject_IsTrue(created.get()))) return created;
        return Ref::borrow(st.round.epoch_text);
    });
}

#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef methods[] = {
    {"main", KW(py_main), METH_VARARGS | METH_KEYWORDS,
     "main(argv=None)\n--\n\nRuns the tarnwick command; returns its exit status."},
    {"scrape_page", KW(py_scrape_page), METH_VARARGS | METH_KEYWORDS,
     "scrape_page(page_url, *, posts=10, max_scrolls=300, since=None, until=None, known=None, session=None, "
     "chrome_args=None, proxy=None, email=None, password=None, progress=None, remote=None)\n--\n\n"
     "Starts a browser with the saved session (on the WebDriver endpoint `remote`, if given), harvests one page\n"
     "and closes the browser.\n"
     "Returns (records, reason): the posts newest first and why the harvest stopped.\n"
     "since, until: keep posts with since <= created time < until (ISO text, date or datetime;\n"
     "UTC unless a zone is given). known: records of an earlier run; the harvest stops once\n"
     "it brings only those, and returns the union (a new record replaces a known one).\n"
     "session: the session file; None: default_session_path()."},
    {"harvest_page", KW(py_harvest_page), METH_VARARGS | METH_KEYWORDS,
     "harvest_page(driver, page_url, *, posts=10, max_scrolls=300, since=None, until=None, known=None, "
     "session=None, email=None, password=None, progress=None)\n--\n\n"
     "Opens one page in a running browser and harvests it: (records, reason).\n"
     "Signs in again (and saves the session) when the page shows the sign-in form.\n"
     "session: the session file; None: default_session_path()."},
    {"build_driver", KW(py_build_driver), METH_VARARGS | METH_KEYWORDS,
     "build_driver(chrome_args=None, proxy=None, remote=None)\n--\n\n"
     "Starts Chrome with the options of FacebookScraper.initialize_driver plus the extra arguments;\n"
     "with remote (a WebDriver endpoint's address), on that endpoint, which must give a Chromium\n"
     "with the performance log."},
    {"login", KW(py_login), METH_VARARGS | METH_KEYWORDS,
     "login(*, session=None, chrome_args=None, proxy=None, email=None, password=None, progress=None, remote=None)\n--\n\n"
     "Signs in and saves the session; returns the session file's path."},
    {"status", KW(py_status), METH_VARARGS | METH_KEYWORDS,
     "status(*, session=None, chrome_args=None, proxy=None, progress=None, remote=None)\n--\n\n"
     "Whether the saved session is still signed in."},
    {"default_session_path", py_default_session_path, METH_NOARGS,
     "default_session_path()\n--\n\nThe session file used when none is named."},
    {"load_session", py_load_session, METH_O, "load_session(path, /)\n--\n\nThe cookies of a session file."},
    {"save_session", KW(py_save_session), METH_FASTCALL,
     "save_session(path, cookies, /)\n--\n\nWrites a session file (mode 0600, folder 0700), atomically."},
    {"apply_session", KW(py_apply_session), METH_FASTCALL,
     "apply_session(driver, path, /)\n--\n\nPuts a session file's cookies into a browser; False without a file."},
    {"encode_records", KW(py_encode_records), METH_VARARGS | METH_KEYWORDS,
     "encode_records(records, format='json')\n--\n\nThe bytes of the records as json, ndjson or csv."},
    {"write_records", KW(py_write_records), METH_VARARGS | METH_KEYWORDS,
     "write_records(records, output, format='json')\n--\n\nWrites the records atomically ('-': standard output)."},
    {"open_store", KW(py_open_store), METH_VARARGS | METH_KEYWORDS,
     "open_store(target, *, create=True)\n--\n\n"
     "Opens a store of harvests: a file (a path or sqlite:///FILE) or a PostgreSQL database\n"
     "(postgresql://..., with the extra tarnwick[postgres]). Makes its tables on first use (create=False:\n"
     "a store must be there) and upgrades an older store in place. Returns a Store."},
    {"export", KW(py_export), METH_VARARGS | METH_KEYWORDS,
     "export(target, output='-', *, format='json', page=None, since=None, until=None, figures=False, "
     "comments=False)\n--\n\n"
     "Writes what a store holds to output ('-': standard output) and returns how many items it wrote:\n"
     "the latest records newest first, the bytes a scrape writes for them; figures=True the time series\n"
     "(one row per post per run), comments=True the comments. page: a page address as given to scrape;\n"
     "since, until: the posts created in since <= time < until."},
    {"_on_signal", KW(py_on_signal), METH_FASTCALL, nullptr},
    {"_round_stats", py_round_stats, METH_NOARGS,
     "_round_stats()\n--\n\n"
     "The last harvest's readings of the log, for the benchmark: one tuple each,\n"
     "(total, browser, decode, parse) in nanoseconds of wall time, the same four in\n"
     "the thread's processor time, then body characters and posts brought."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef sort_key_def = {"_sort_key", py_sort_key, METH_O, nullptr};

void bind_import(PyObject* module, const char* name) {
    Ref value = Ref::checked(PyImport_ImportModule(name));
    check(PyModule_AddObjectRef(module, name, value.get()));
}

int harvest_exec(PyObject* module) noexcept {
    return trampoline_status([&] {
        State& st = *new (PyModule_GetState(module)) State();
        if (st.init()) throw_error_set();
        bind_import(module, "time");
        bind_import(module, "random");
        bind_import(module, "json");
        Ref harvest_error = Ref::checked(PyErr_NewExceptionWithDoc(
            "tarnwick.harvest.HarvestError", "A run that ended for a reason told in one line.", nullptr, nullptr));
        Ref not_signed_in = Ref::checked(PyErr_NewExceptionWithDoc(
            "tarnwick.harvest.NotSignedIn",
            "The site wants a sign-in or a security check; the message names what it showed.", harvest_error.get(),
            nullptr));
        check(PyModule_AddObjectRef(module, "HarvestError", harvest_error.get()));
        check(PyModule_AddObjectRef(module, "NotSignedIn", not_signed_in.get()));
        add_store_type(st, module);
        st.sort_key = Ref::checked(PyCFunction_NewEx(&sort_key_def, module, nullptr)).release();
        st.harvest_error = harvest_error.release();
        st.not_signed_in = not_signed_in.release();
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&harvest_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef harvest_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwick.harvest",
    "The tarnwick command: saved sessions, long harvests and output formats.",
    sizeof(State),
    methods,
    slots,
    traverse_module_state<State>,
    clear_module_state<State>,
    free_module_state<State>,
};

}  // namespace
}  // namespace tarnwick::harvest

PyMODINIT_FUNC PyInit_harvest(void) { return PyModuleDef_Init(&tarnwick::harvest::harvest_def); }
