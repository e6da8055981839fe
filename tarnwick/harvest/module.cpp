// Module tarnwick.harvest: multi-phase initialisation, the Python API, and
// the console entry `main`. Selenium and tarnwick.gleanwork are imported on
// first use, so that `tarnwick --help` and the start of a run stay quick.
#include "core/arguments.h"
#include "core/module_state.h"
#include "graphql/order.h"
#include "harvest/command.h"
#include "harvest/comments/book.h"
#include "harvest/comments/gather.h"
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

State& state(PyObject* module) { return live_module_state(module, &State::harvest_error, "tarnwick.harvest"); }

void raise_reason(PyObject* cls, PyObject* reason) {
    // PyErr_SetObject makes reason the exception's argument. throw_error_set then carries the set
    // error up as a C++ exception to the trampoline, which returns NULL to Python.
    PyErr_SetObject(cls, reason);
    throw_error_set();
}

void raise_reason(PyObject* cls, const char* format, ...) {
    va_list va;
    va_start(va, format);
    // The format follows PyUnicode_FromFormat's rules. If formatting fails, that error (such as
    // MemoryError) is raised instead of cls.
    PyObject* reason = PyUnicode_FromFormatV(format, va);
    va_end(va);
    if (!reason) throw_error_set();
    // held releases the reason after PyErr_SetObject has taken its own reference to it.
    Ref held = Ref::steal(reason);
    raise_reason(cls, held.get());
}

bool stream_is_terminal(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    // PySys_GetObject gives a borrowed reference or NULL; a stream set to None (no console) also
    // counts as no terminal.
    if (!stream || stream == Py_None) return false;
    // A stream that cannot answer (no isatty, or an answer without a truth
    // value) is taken as no terminal: progress then falls back to plain lines.
    bool terminal = false;
    // Any exception from isatty or from the truth test of its answer is cleared, leaving terminal
    // false.
    swallow_exception([&] { terminal = check(PyObject_IsTrue(call_method(stream, "isatty").get())) == 1; });
    return terminal;
}

void sleep_for(State& st, PyObject* module, double seconds) {
    // time is read from the module's namespace, where bind_import put it, so replacing it there
    // replaces the sleep used.
    Ref time_module = global(module, st.n.str_time);
    Ref value = Ref::checked(PyFloat_FromDouble(seconds));
    call_method(time_module.get(), st.n.sleep, value.get());
}

namespace {

// The keyword arguments the runs take: where the browser starts and who signs
// in, the limits of a harvest, and the progress callback. Each holds its
// default until the call's arguments are bound over it.
struct Arguments {
    // Every member starts at the default the docstrings give; Py_None means not given.
    RunOptions run;
    PyObject* progress = Py_None;
    PyObject* light = Py_False;
    PyObject* posts;
    PyObject* max_scrolls;
    PyObject* since = Py_None;
    PyObject* until = Py_None;
    PyObject* known = Py_None;

    Arguments()
        : posts_default_(Ref::checked(PyLong_FromLong(10))), scrolls_default_(Ref::checked(PyLong_FromLong(300))) {
        posts = posts_default_.get();
        max_scrolls = scrolls_default_.get();
    }

    // Whether the browser is to fetch no pictures, videos or fonts.
    bool is_light() {
        // This also stores the answer in run.light, so it must be called before run is used;
        // py_scrape_page calls it for that effect alone.
        run.light = check(PyObject_IsTrue(light)) == 1;
        return run.light;
    }

    // The named session file, else the default one; held by the returned Ref.
    Ref session_or_default() {
        // run.session is a raw pointer into the returned Ref. Callers keep that Ref in a local for
        // as long as run is used.
        Ref session = run.session == Py_None ? default_session_path() : Ref::borrow(run.session);
        run.session = session.get();
        return session;
    }

    // The limits, valid while this object lives (it holds the window's bounds).
    HarvestLimits limits() {
        // as_long raises TypeError or OverflowError for a value that is not a fitting int.
        HarvestLimits limits{as_long(posts), as_long(max_scrolls)};
        if (limits.posts < 0 || limits.max_scrolls < 0) {
            PyErr_SetString(PyExc_ValueError, "posts and max_scrolls must be 0 or more");
            throw_error_set();
        }
        // The bounds are kept in since_bound and until_bound because limits holds only borrowed
        // pointers to them.
        if (since != Py_None) limits.since = (since_bound = window_bound(since)).get();
        if (until != Py_None) limits.until = (until_bound = window_bound(until)).get();
        // Equal bounds are rejected as well: since <= time < until would then hold no time.
        if (limits.since && limits.until && PyUnicode_Compare(limits.since, limits.until) >= 0) {
            PyErr_SetString(PyExc_ValueError, "since must be before until");
            throw_error_set();
        }
        if (known != Py_None) {
            // known is copied to a list once, so an iterator is read a single time and each
            // element can be checked to be a dict.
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
    static long as_long(PyObject* value) {
        const long v = PyLong_AsLong(value);
        if (v == -1 && PyErr_Occurred()) throw_error_set();
        return v;
    }

    // These Refs keep alive every object the pointers above and the returned limits refer to.
    Ref posts_default_, scrolls_default_, since_bound, until_bound, known_list;
};

// The body of a function of this module: f(state), a raised error returned as NULL.
template <class F>
PyObject* entry(PyObject* module, F&& f) noexcept {
    // Any error thrown inside f reaches the trampoline, which leaves it set and returns NULL to
    // Python.
    return trampoline([&] { return f(state(module)); });
}

constexpr int kAll = -1;  // every parameter may be given by position

PyObject* py_build_driver(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Arguments a;
        // The number 3 lets chrome_args, proxy and remote be given by position, while light is
        // keyword only, as the docstring's signature shows.
        bind_params("build_driver", {{p.chrome_args, &a.run.chrome_args}, {p.proxy, &a.run.proxy},
                                     {p.remote, &a.run.remote}, {p.light, &a.light}},
                    3, 0, args, nargsf, kwnames);
        return build_driver(st, module, a.run.chrome_args, a.run.proxy, a.run.remote, a.is_light());
    });
}

PyObject* py_harvest_page(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Arguments a;
        PyObject *driver = nullptr, *page_url = nullptr;
        bind_params("harvest_page", {{p.driver, &driver}, {p.page_url, &page_url}, {p.posts, &a.posts},
                                     {p.max_scrolls, &a.max_scrolls}, {p.since, &a.since}, {p.until, &a.until},
                                     {p.known, &a.known}, {p.session, &a.run.session}, {p.email, &a.run.email},
                                     {p.password, &a.run.password}, {p.progress, &a.progress}},
                    2, 0, args, nargsf, kwnames);
        // page_url must be a str.
        require_str("harvest_page", p.page_url, page_url);
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        // a.limits() points into a, which lives until this call returns.
        return harvest_page(st, module, driver, page_url, a.limits(), a.run, progress);
    });
}

PyObject* py_scrape_page(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Arguments a;
        // With comments left at 0, scrape_page gathers no comments; replies also defaults to 0.
        Ref zero = Ref::checked(PyLong_FromLong(0));
        PyObject *page_url = nullptr, *comments = zero.get(), *replies = zero.get();
        bind_params("scrape_page", {{p.page_url, &page_url}, {p.posts, &a.posts}, {p.max_scrolls, &a.max_scrolls},
                                    {p.since, &a.since}, {p.until, &a.until}, {p.known, &a.known},
                                    {p.session, &a.run.session}, {p.chrome_args, &a.run.chrome_args},
                                    {p.proxy, &a.run.proxy}, {p.email, &a.run.email}, {p.password, &a.run.password},
                                    {p.progress, &a.progress}, {p.remote, &a.run.remote}, {p.comments, &comments},
                                    {p.replies, &replies}, {p.light, &a.light}},
                    1, 0, args, nargsf, kwnames);
        require_str("scrape_page", p.page_url, page_url);
        // Called for its effect on a.run.light; the returned value is not needed here.
        a.is_light();
        const CommentLimits wanted{comment_limit(st, comments, "comments"), comment_limit(st, replies, "replies")};
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        CommentRun run;
        Ref outcome = scrape_page(st, module, page_url, a.limits(), a.run, progress, CommentPlan{wanted, &run});
        // Without comments the (records, reason) tuple is returned as it is. Otherwise a new tuple
        // adds the gathered comment records as its third item; PyTuple_Pack takes its own
        // references.
        if (wanted.comments == 0) return outcome;
        return Ref::checked(PyTuple_Pack(3, PyTuple_GET_ITEM(outcome.get(), 0), PyTuple_GET_ITEM(outcome.get(), 1),
                                         run.records.get()));
    });
}

PyObject* py_login(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Arguments a;
        bind_params("login", {{p.session, &a.run.session}, {p.chrome_args, &a.run.chrome_args}, {p.proxy, &a.run.proxy},
                              {p.email, &a.run.email}, {p.password, &a.run.password}, {p.progress, &a.progress},
                              {p.remote, &a.run.remote}},
                    0, 0, args, nargsf, kwnames);
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        login(st, module, a.run, progress);
        return session;
    });
}

PyObject* py_status(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Arguments a;
        bind_params("status", {{p.session, &a.run.session}, {p.chrome_args, &a.run.chrome_args},
                               {p.proxy, &a.run.proxy}, {p.progress, &a.progress}, {p.remote, &a.run.remote}},
                    0, 0, args, nargsf, kwnames);
        Ref session = a.session_or_default();
        Progress progress(a.progress);
        try {
            require_status(st, module, a.run, progress);
        } catch (const PyErrorSet&) {
            clear_only(st.not_signed_in);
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

PyObject* py_save_session(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        PyObject *path = nullptr, *cookies = nullptr;
        bind_params("save_session", {{st.param.path, &path}, {st.param.cookies, &cookies}},
                    kAll, 2, args, nargsf, kwnames);
        save_session(st, module, path, cookies);
        return Ref::borrow(Py_None);
    });
}

PyObject* py_apply_session(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        PyObject *driver = nullptr, *path = nullptr;
        bind_params("apply_session", {{st.param.driver, &driver}, {st.param.path, &path}},
                    kAll, 2, args, nargsf, kwnames);
        return Ref::borrow(apply_session(st, module, driver, path) ? Py_True : Py_False);
    });
}

PyObject* py_encode_records(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        // format defaults to the state's default_format, the 'json' the docstring shows.
        PyObject *records = nullptr, *format = st.param.default_format;
        bind_params("encode_records", {{st.param.records, &records}, {st.param.format, &format}},
                    kAll, 0, args, nargsf, kwnames);
        require_str("encode_records", st.param.format, format);
        // csv output here always uses the post columns, the default kind.
        return encode_records(st, module, records, parse_format(format));
    });
}

PyObject* py_write_records(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        PyObject *records = nullptr, *output = nullptr, *format = p.default_format;
        bind_params("write_records", {{p.records, &records}, {p.output, &output}, {p.format, &format}},
                    kAll, 0, args, nargsf, kwnames);
        require_str("write_records", p.format, format);
        write_records(st, module, records, parse_format(format), output);
        return Ref::borrow(Py_None);
    });
}

PyObject* py_read_comments(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        // Both limits default to 'all' here, unlike scrape_comments, where replies defaults to 0.
        PyObject *documents = nullptr, *post_id = Py_None, *comments = st.comment.all, *replies = st.comment.all;
        bind_params("read_comments",
                    {{p.documents, &documents}, {p.post_id, &post_id}, {p.comments, &comments}, {p.replies, &replies}},
                    2, 0, args, nargsf, kwnames);
        const CommentLimits limits{comment_limit(st, comments, "comments"), comment_limit(st, replies, "replies")};
        CommentBook book(st);
        // All documents are added before records is asked for, so copies of one comment found in
        // different documents are merged first.
        book.add(documents);
        return book.records(post_id, limits);
    });
}

PyObject* py_scrape_comments(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        const ParamNames& p = st.param;
        Ref zero = Ref::checked(PyLong_FromLong(0));
        PyObject *driver = nullptr, *post_url = nullptr, *post_id = Py_None, *comments = st.comment.all,
                 *replies = zero.get();
        bind_params("scrape_comments",
                    {{p.driver, &driver}, {p.post_url, &post_url}, {p.post_id, &post_id}, {p.comments, &comments},
                     {p.replies, &replies}},
                    2, 0, args, nargsf, kwnames);
        require_str("scrape_comments", p.post_url, post_url);
        const CommentLimits limits{comment_limit(st, comments, "comments"), comment_limit(st, replies, "replies")};
        PostComments got = gather_comments(st, module, driver, post_url, post_id, limits);
        // The reason is passed through "%s" so that a % inside it is not read as a format
        // directive.
        if (!got.gathered) raise_reason(st.harvest_error, "%s", got.reason.c_str());
        Ref reason = Ref::checked(PyUnicode_FromString(got.reason.c_str()));
        return Ref::checked(PyTuple_Pack(2, got.records.get(), reason.get()));
    });
}

PyObject* py_comment_stats(PyObject* module, PyObject*) noexcept {
    return entry(module, [&](State& st) { return take_comment_stats(st); });
}

PyObject* py_main(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return entry(module, [&](State& st) {
        PyObject* argv = Py_None;
        bind_params("main", {{st.param.argv, &argv}},
                    kAll, 0, args, nargsf, kwnames);
        const int status = run_command(st, module, argv);
        return Ref::checked(PyLong_FromLong(status));
    });
}

// The signal handler runs while the state may be cleared (a signal during
// shutdown): it reads the state without the live check.
PyObject* py_on_signal(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    // The state is read directly, skipping the live check that state() makes, so a signal during
    // shutdown still finds it.
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (!st) return nullptr;
    PyObject *signum = nullptr, *frame = nullptr;
    // The trampoline is used directly rather than through entry, because entry would go through
    // state() and its live check.
    return trampoline([&] {
        bind_params("_on_signal", {{st->param.signum, &signum}, {st->param.frame, &frame}},
                    kAll, 2, args, nargsf, kwnames);
        return Ref::checked(on_signal(*st, signum));
    });
}

PyObject* py_round_stats(PyObject* module, PyObject*) noexcept {
    return entry(module, [&](State& st) { return last_round_stats(st); });
}

// The newest-first key of the class: created_time, or the epoch when it is empty or missing.
PyObject* py_sort_key(PyObject* module, PyObject* record) noexcept {
    return entry(module, [&](State& st) { return graphql::record_sort_key(st.graphql, record); });
}

// Each docstring opens with "name(signature)\n--\n\n", the form CPython turns into
// __text_signature__ for inspect.signature.
PyMethodDef methods[] = {
    {"main", fastcall_method(py_main), METH_FASTCALL | METH_KEYWORDS,
     "main(argv=None)\n--\n\nRuns the tarnwick command; returns its exit status."},
    {"scrape_page", fastcall_method(py_scrape_page), METH_FASTCALL | METH_KEYWORDS,
     "scrape_page(page_url, *, posts=10, max_scrolls=300, since=None, until=None, known=None, session=None, "
     "chrome_args=None, proxy=None, email=None, password=None, progress=None, remote=None, comments=0, "
     "replies=0, light=False)\n--\n\n"
     "Starts a browser with the saved session (on the WebDriver endpoint `remote`, if given), harvests one page\n"
     "and closes the browser.\n"
     "Returns (records, reason): the posts newest first and why the harvest stopped.\n"
     "comments, replies: then open each new post's page (newest first) and gather its first `comments`\n"
     "comments and the first `replies` replies of each (a number, or 'all'), as scrape_comments does;\n"
     "returns (records, reason, comment_records) then. A post whose page fails has no comments.\n"
     "since, until: keep posts with since <= created time < until (ISO text, date or datetime;\n"
     "UTC unless a zone is given). known: records of an earlier run; the harvest stops once\n"
     "it brings only those, and returns the union (a new record replaces a known one).\n"
     "session: the session file; None: default_session_path().\n"
     "light: the browser fetches no pictures, videos or fonts (the records are the same)."},
    {"harvest_page", fastcall_method(py_harvest_page), METH_FASTCALL | METH_KEYWORDS,
     "harvest_page(driver, page_url, *, posts=10, max_scrolls=300, since=None, until=None, known=None, "
     "session=None, email=None, password=None, progress=None)\n--\n\n"
     "Opens one page in a running browser and harvests it: (records, reason).\n"
     "Signs in again (and saves the session) when the page shows the sign-in form.\n"
     "session: the session file; None: default_session_path()."},
    {"build_driver", fastcall_method(py_build_driver), METH_FASTCALL | METH_KEYWORDS,
     "build_driver(chrome_args=None, proxy=None, remote=None, *, light=False)\n--\n\n"
     "Starts Chrome with the options of FacebookScraper.initialize_driver plus the extra arguments;\n"
     "with remote (a WebDriver endpoint's address), on that endpoint, which must give a Chromium\n"
     "with the performance log. light: its tabs fetch no pictures, videos or fonts."},
    {"login", fastcall_method(py_login), METH_FASTCALL | METH_KEYWORDS,
     "login(*, session=None, chrome_args=None, proxy=None, email=None, password=None, progress=None, remote=None)\n--\n\n"
     "Signs in and saves the session; returns the session file's path."},
    {"status", fastcall_method(py_status), METH_FASTCALL | METH_KEYWORDS,
     "status(*, session=None, chrome_args=None, proxy=None, progress=None, remote=None)\n--\n\n"
     "Whether the saved session is still signed in."},
    {"default_session_path", py_default_session_path, METH_NOARGS,
     "default_session_path()\n--\n\nThe session file used when none is named."},
    {"load_session", py_load_session, METH_O, "load_session(path, /)\n--\n\nThe cookies of a session file."},
    {"save_session", fastcall_method(py_save_session), METH_FASTCALL | METH_KEYWORDS,
     "save_session(path, cookies, /)\n--\n\nWrites a session file (mode 0600, folder 0700), atomically."},
    {"apply_session", fastcall_method(py_apply_session), METH_FASTCALL | METH_KEYWORDS,
     "apply_session(driver, path, /)\n--\n\nPuts a session file's cookies into a browser; False without a file."},
    {"encode_records", fastcall_method(py_encode_records), METH_FASTCALL | METH_KEYWORDS,
     "encode_records(records, format='json')\n--\n\nThe bytes of the records as json, ndjson or csv."},
    {"write_records", fastcall_method(py_write_records), METH_FASTCALL | METH_KEYWORDS,
     "write_records(records, output, format='json')\n--\n\nWrites the records atomically ('-': standard output)."},
    {"scrape_comments", fastcall_method(py_scrape_comments), METH_FASTCALL | METH_KEYWORDS,
     "scrape_comments(driver, post_url, *, post_id=None, comments='all', replies=0)\n--\n\n"
     "Opens a post's own page (its record's \"url\") in a running, signed-in browser and gathers\n"
     "its comments: (records, reason). Clicks \"View more comments\" until the first `comments`\n"
     "are in, and \"View N replies\" under each until its first `replies` are, each click made as\n"
     "FacebookScraper clicks its sign-in button; stops there, when no control is left, after two\n"
     "clicks that bring nothing new, or after 200 clicks. post_id: the records' \"post_id\".\n"
     "HarvestError when the page is not available or shows the sign-in form."},
    {"read_comments", fastcall_method(py_read_comments), METH_FASTCALL | METH_KEYWORDS,
     "read_comments(documents, post_id=None, *, comments='all', replies='all')\n--\n\n"
     "The comment records of a post out of the site's answers (decoded JSON documents): every\n"
     "mapping whose \"__typename\" is \"Comment\", at any depth, copies of one comment merged field\n"
     "by field; comments in the order they came, each followed by its replies.\n"
     "comments: the first N comments, or 'all'; replies: the first M replies of each, or 'all'."},
    {"open_store", fastcall_method(py_open_store), METH_FASTCALL | METH_KEYWORDS,
     "open_store(target, *, create=True)\n--\n\n"
     "Opens a store of harvests: a file (a path or sqlite:///FILE) or a PostgreSQL database\n"
     "(postgresql://..., with the extra tarnwick[postgres]). Makes its tables on first use (create=False:\n"
     "a store must be there) and upgrades an older store in place. Returns a Store."},
    {"export", fastcall_method(py_export), METH_FASTCALL | METH_KEYWORDS,
     "export(target, output='-', *, format='json', page=None, since=None, until=None, figures=False, "
     "comments=False)\n--\n\n"
     "Writes what a store holds to output ('-': standard output) and returns how many items it wrote:\n"
     "the latest records newest first, the bytes a scrape writes for them; figures=True the time series\n"
     "(one row per post per run), comments=True the comments. page: a page address as given to scrape;\n"
     "since, until: the posts created in since <= time < until."},
    {"_on_signal", fastcall_method(py_on_signal), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_comment_stats", py_comment_stats, METH_NOARGS,
     "_comment_stats()\n--\n\n"
     "The figures of the clicks this thread made on post pages since the last call, for the\n"
     "benchmark: one tuple a click, the whole cycle's wall and processor nanoseconds, the browser's\n"
     "part (wall, processor), the decoding of the answers (wall, processor), the waits for the\n"
     "answer (wall nanoseconds) and the answer's characters."},
    {"_round_stats", py_round_stats, METH_NOARGS,
     "_round_stats()\n--\n\n"
     "The last harvest's readings of the log, for the benchmark: one tuple each,\n"
     "(total, browser, decode, parse) in nanoseconds of wall time, the same four in\n"
     "the thread's processor time, then body characters and posts brought."},
    {nullptr, nullptr, 0, nullptr},
};

// _sort_key is not in the method table. harvest_exec makes it a function object bound to the
// module and keeps it in st.sort_key, and sort_newest_first uses it as the key.
PyMethodDef sort_key_def = {"_sort_key", py_sort_key, METH_O, nullptr};

// `import name` in the module's namespace, where the harvest reads it (and a
// test may replace it).
void bind_import(PyObject* module, PyObject* name) {
    // PyImport_Import goes through the current __import__, and the module it returns is set as an
    // attribute of this module.
    Ref value = Ref::checked(PyImport_Import(name));
    check(PyObject_SetAttr(module, name, value.get()));
}

int harvest_exec(PyObject* module) noexcept {
    return trampoline_status([&] {
        // The State is built with placement new in the state memory Python allocated for the
        // module; a failed init raises its error.
        State& st = *new (PyModule_GetState(module)) State();
        if (st.init()) throw_error_set();
        bind_import(module, st.n.str_time);
        bind_import(module, st.chrome.str_random);
        bind_import(module, st.n.str_json);
        Ref harvest_error = Ref::checked(PyErr_NewExceptionWithDoc(
            "tarnwick.harvest.HarvestError", "A run that ended for a reason told in one line.", nullptr, nullptr));
        // NotSignedIn has HarvestError as its base, so catching HarvestError also catches a failed
        // sign-in.
        Ref not_signed_in = Ref::checked(PyErr_NewExceptionWithDoc(
            "tarnwick.harvest.NotSignedIn",
            "The site wants a sign-in or a security check; the message names what it showed.", harvest_error.get(),
            nullptr));
        // PyModule_AddObjectRef takes its own reference, and the local Refs keep theirs until they
        // are released into the state below.
        check(PyModule_AddObjectRef(module, "HarvestError", harvest_error.get()));
        check(PyModule_AddObjectRef(module, "NotSignedIn", not_signed_in.get()));
        add_store_type(st, module);
        // The Refs are released into the state only after every step that can throw has succeeded;
        // an earlier error lets them drop their objects.
        st.sort_key = Ref::checked(PyCFunction_NewEx(&sort_key_def, module, nullptr)).release();
        st.harvest_error = harvest_error.release();
        st.not_signed_in = not_signed_in.release();
    });
}

// A definition for multi-phase initialisation, with harvest_exec as the step that runs when the
// module is executed.
PyModuleDef harvest_def = module_definition<State, harvest_exec>(
    "tarnwick.harvest", "The tarnwick command: saved sessions, long harvests and output formats.", methods);

}  // namespace
}  // namespace tarnwick::harvest

// PyModuleDef_Init only returns the definition. Python then creates the module and runs
// harvest_exec on it.
PyMODINIT_FUNC PyInit_harvest(void) { return PyModuleDef_Init(&tarnwick::harvest::harvest_def); }
