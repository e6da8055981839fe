// The command line: argparse builds and parses it; usage errors exit through
// parser.error with status 2 before anything starts.
#include "harvest/parser.h"

#include "core/errors.h"
#include "harvest/formats.h"
#include "harvest/window.h"

namespace tarnwick::harvest {
namespace {

// parser.add_argument(*flags, **options)
void add_argument(PyObject* parser, std::initializer_list<const char*> flags, std::initializer_list<KwArg> options) {
    Ref add = attr(parser, "add_argument");
    Ref args = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(flags.size())));
    Py_ssize_t i = 0;
    for (const char* flag : flags) PyTuple_SET_ITEM(args.get(), i++, text(flag).release());
    Ref::checked(PyObject_Call(add.get(), args.get(), kw_dict(options).get()));
}

// argparse's type for --since and --until: the bound's text, or argparse's
// own complaint (a usage error, exit status 2).
PyObject* window_argument(PyObject*, PyObject* value) noexcept {
    return trampoline([&] {
        try {
            return window_bound(value);
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
            PyErr_Clear();
            Ref type_error = import_attr("argparse", "ArgumentTypeError");
            PyErr_Format(type_error.get(), "not an ISO date or date-time: %R", value);
            throw;
        }
    });
}

PyMethodDef window_argument_def = {"date", window_argument, METH_O, nullptr};

// `tarnwick export`: its own options only (no browser, no session).
void add_export_command(PyObject* module, PyObject* add_parser) {
    const char* help = "write what a store holds: the latest records, newest first, as scrape writes them";
    Ref command = call_kw(add_parser, {text("export").get()}, {{"help", help}, {"description", help}});
    Ref formats = Ref::checked(Py_BuildValue("[sss]", "json", "ndjson", "csv"));
    Ref date_type = Ref::checked(PyCFunction_NewEx(&window_argument_def, module, nullptr));
    add_argument(command.get(), {"--db"},
                 {{"metavar", "TARGET"},
                  {"required", Py_True},
                  {"help", "the store: a file, sqlite:///FILE or postgresql://..."}});
    add_argument(command.get(), {"--format"},
                 {{"choices", formats.get()}, {"default", "json"}, {"help", "the output format (default json)"}});
    add_argument(command.get(), {"--output"},
                 {{"metavar", "FILE"}, {"help", "the output file (default: standard output)"}});
    add_argument(command.get(), {"--page"},
                 {{"metavar", "URL"}, {"help", "only the posts of this page address, as given to scrape"}});
    add_argument(command.get(), {"--since"},
                 {{"type", date_type.get()},
                  {"metavar", "DATE"},
                  {"help", "only posts created at or after DATE (ISO date or date-time; UTC unless a zone "
                           "is given)"}});
    add_argument(command.get(), {"--until"},
                 {{"type", date_type.get()}, {"metavar", "DATE"}, {"help", "only posts created before DATE"}});
    Ref group = call_method(command.get(), "add_mutually_exclusive_group");
    add_argument(group.get(), {"--figures"},
                 {{"action", "store_true"},
                  {"help", "the time series instead: one row per post per run (post_id, seen_at, likes, "
                           "comments, shares, reactions)"}});
    add_argument(group.get(), {"--comments"},
                 {{"action", "store_true"}, {"help", "the comments of the posts instead"}});
    add_argument(command.get(), {"--quiet"}, {{"action", "store_true"}, {"help", "no summary on standard error"}});
}

// argparse's type for --comments and --replies: a whole number of 0 or more,
// or "all".
PyObject* count_argument(PyObject*, PyObject* value) noexcept {
    return trampoline([&] {
        if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "all") == 0) return Ref::borrow(value);
        Ref number = Ref::steal(PyLong_FromUnicodeObject(value, 10));
        if (number && PyObject_RichCompareBool(number.get(), Ref::checked(PyLong_FromLong(0)).get(), Py_GE) == 1)
            return number;
        if (!number) clear_only(PyExc_ValueError);
        Ref type_error = import_attr("argparse", "ArgumentTypeError");
        PyErr_Format(type_error.get(), "not a number of 0 or more, or all: %R", value);
        throw_error_set();
    });
}

PyMethodDef count_argument_def = {"count", count_argument, METH_O, nullptr};

Ref build_parser(PyObject* module) {
    Ref parser_class = import_attr("argparse", "ArgumentParser");
    Ref raw = import_attr("argparse", "RawDescriptionHelpFormatter");
    Ref parser = call_kw(
        parser_class.get(), {},
        {{"prog", "tarnwick"},
         {"description", "Collect the posts of a Facebook page with a saved session."},
         {"epilog",
          "exit status: 0 posts written (login: signed in; status: still signed in), 1 error, 2 usage error,\n"
          "3 not signed in or a security check, 4 no post found, 130 interrupted, 143 terminated"},
         {"formatter_class", raw.get()}});
    {
        // tarnwick.__version__: the package is imported already (this module lives in it).
        Ref version = import_attr("tarnwick", "__version__");
        Ref shown = Ref::checked(PyUnicode_FromFormat("%%(prog)s %U", version.get()));
        add_argument(parser.get(), {"--version"}, {{"action", "version"}, {"version", shown.get()}});
    }

    // Options every subcommand takes.
    Ref common = call_kw(parser_class.get(), {}, {{"add_help", Py_False}});
    add_argument(common.get(), {"--session"},
                 {{"metavar", "FILE"}, {"help", "the session file (default: $XDG_CONFIG_HOME/tarnwick/session.json)"}});
    add_argument(common.get(), {"--chrome-arg"},
                 {{"metavar", "ARG"},
                  {"action", "append"},
                  {"dest", "chrome_args"},
                  {"help", "an extra argument for Chrome, as --chrome-arg=--flag (repeatable)"}});
    add_argument(common.get(), {"--proxy"}, {{"metavar", "URL"}, {"help", "Chrome's proxy server"}});
    add_argument(common.get(), {"--quiet"}, {{"action", "store_true"}, {"help", "no progress on standard error"}});
    add_argument(common.get(), {"--remote"},
                 {{"metavar", "URL"},
                  {"help", "start the browsers on this WebDriver endpoint (a Selenium Grid, or a chromedriver "
                           "started with --port) instead of locally"}});
    Ref parents = Ref::checked(PyList_New(1));
    PyList_SET_ITEM(parents.get(), 0, common.new_ref());

    Ref add_subparsers = attr(parser.get(), "add_subparsers");
    Ref subparsers =
        call_kw(add_subparsers.get(), {}, {{"dest", "command"}, {"required", Py_True}, {"title", "commands"}});
    Ref add_parser = attr(subparsers.get(), "add_parser");
    auto subcommand = [&](const char* name, const char* help) {
        return call_kw(add_parser.get(), {text(name).get()},
                       {{"parents", parents.get()}, {"help", help}, {"description", help}});
    };
    subcommand("login", "sign in (credentials from TARNWICK_EMAIL and TARNWICK_PASSWORD or prompts) and save the session");
    subcommand("status", "tell whether the saved session is still signed in (exit 0) or not (exit 3)");
    Ref scrape = subcommand("scrape", "collect the posts of one page or several, newest first");

    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    add_argument(scrape.get(), {"page_urls"},
                 {{"metavar", "PAGE_URL"},
                  {"nargs", "*"},
                  {"help", "the page's address (several: their posts go to the one output)"}});
    add_argument(scrape.get(), {"--pages"},
                 {{"metavar", "FILE"},
                  {"help", "a file of page addresses, one a line (blank lines and lines starting with # are skipped)"}});
    add_argument(scrape.get(), {"--workers"},
                 {{"type", int_type},
                  {"default", 1},
                  {"metavar", "K"},
                  {"help", "harvest up to K pages at the same time, each in its own browser (default 1)"}});
    add_argument(scrape.get(), {"--posts"},
                 {{"type", int_type},
                  {"default", 10},
                  {"metavar", "N"},
                  {"help", "how many posts, newest first (default 10; 0: all the timeline holds)"}});
    add_argument(scrape.get(), {"--max-scrolls"},
                 {{"type", int_type}, {"default", 300}, {"metavar", "K"}, {"help", "scroll at most K times (default 300)"}});
    add_argument(scrape.get(), {"--output"},
                 {{"metavar", "FILE"},
                  {"help", "the output file (default posts.json, posts.ndjson or posts.csv; - is standard output)"}});
    Ref formats = Ref::checked(Py_BuildValue("[sss]", "json", "ndjson", "csv"));
    add_argument(scrape.get(), {"--format"},
                 {{"choices", formats.get()}, {"default", "json"}, {"help", "the output format (default json)"}});

    Ref date_type = Ref::checked(PyCFunction_NewEx(&window_argument_def, module, nullptr));
    add_argument(scrape.get(), {"--since"},
                 {{"type", date_type.get()},
                  {"metavar", "DATE"},
                  {"help", "only posts created at or after DATE (ISO date or date-time; UTC unless a zone is given)"}});
    add_argument(scrape.get(), {"--until"},
                 {{"type", date_type.get()},
                  {"metavar", "DATE"},
                  {"help", "only posts created before DATE (ISO date or date-time; UTC unless a zone is given)"}});
    add_argument(scrape.get(), {"--resume"},
                 {{"action", "store_true"},
                  {"help", "add to an existing json or ndjson --output file: stop once the page brings only "
                           "posts it already holds, and write the union"}});

    add_argument(scrape.get(), {"--db"},
                 {{"metavar", "TARGET"},
                  {"help", "also keep the posts in a store, each reading as it arrives: a file, sqlite:///FILE or "
                           "postgresql://... (with tarnwick[postgres]); posts it holds count as known, as with "
                           "--resume, and without --output no file is written"}});
    add_argument(scrape.get(), {"--refresh"},
                 {{"type", int_type},
                  {"metavar", "DAYS"},
                  {"help", "with --db: read on past known posts, down to those created DAYS days ago, adding "
                           "their figures of this run to the store"}});

    Ref count_type = Ref::checked(PyCFunction_NewEx(&count_argument_def, module, nullptr));
    add_argument(scrape.get(), {"--comments"},
                 {{"type", count_type.get()},
                  {"default", 0},
                  {"metavar", "N"},
                  {"help", "then open each post's page and gather its first N comments (0: none, the default; "
                           "all: every one the site gives)"}});
    add_argument(scrape.get(), {"--replies"},
                 {{"type", count_type.get()},
                  {"default", 0},
                  {"metavar", "M"},
                  {"help", "and the first M replies of each comment kept (default 0; all: every one)"}});
    add_argument(scrape.get(), {"--comments-output"},
                 {{"metavar", "FILE"},
                  {"help", "the comments' file, in the output's format (default: the output's name "
                           "with .comments before its extension, posts.comments.json)"}});
    add_export_command(module, add_parser.get());
    return parser;
}

// The addresses of the positional arguments, then those of the --pages file,
// each once, in the order first given. Usage errors (none at all, a file that
// cannot be read) exit through parser.error.
Ref pages_to_harvest(PyObject* parser, PyObject* args) {
    Ref pages = Ref::checked(PyList_New(0));
    Ref seen = Ref::checked(PySet_New(nullptr));
    auto add = [&](PyObject* url) {
        if (check(PySet_Contains(seen.get(), url))) return;
        check(PySet_Add(seen.get(), url));
        check(PyList_Append(pages.get(), url));
    };
    Ref given = attr(args, "page_urls");
    Ref items = Ref::checked(PySequence_Fast(given.get(), "page addresses"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) add(PySequence_Fast_GET_ITEM(items.get(), i));

    Ref file = attr(args, "pages");
    if (file.get() != Py_None) {
        Ref lines;
        try {
            Ref open = import_attr("io", "open");
            Ref stream = call_kw(open.get(), {file.get()}, {{"encoding", "utf-8"}});
            lines = call_method(stream.get(), "read");
            call_method(stream.get(), "close");
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
            Ref exc = take_error();
            Ref message = Ref::checked(PyUnicode_FromFormat("cannot read --pages %U: %S", file.get(), exc.get()));
            call_method(parser, "error", message.get());
        }
        Ref split = call_method(lines.get(), "splitlines");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.get()); ++i) {
            Ref line = call_method(PyList_GET_ITEM(split.get(), i), "strip");
            if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') continue;
            add(line.get());
        }
    }
    if (PyList_GET_SIZE(pages.get()) == 0)
        call_method(parser, "error", text("give at least one PAGE_URL, or --pages FILE").get());
    return pages;
}

}  // namespace

bool is_command(PyObject* args, const char* name) {
    Ref command = attr(args, "command");
    return PyUnicode_Check(command.get()) && PyUnicode_CompareWithASCIIString(command.get(), name) == 0;
}

PyObject* bound_attr(PyObject* args, const char* name, Ref& holder) {
    holder = attr(args, name);
    return holder.get() == Py_None ? nullptr : holder.get();
}

Ref parse_command_line(PyObject* module, PyObject* argv) {
    Ref parser = build_parser(module);
    Ref args = call_method(parser.get(), "parse_args", argv);
    if (!is_command(args.get(), "scrape")) return args;
    auto usage_error = [&](const char* message) { call_method(parser.get(), "error", text(message).get()); };
    if (int_attr(args.get(), "posts") < 0) usage_error("--posts must be 0 or more");
    if (int_attr(args.get(), "max_scrolls") < 0) usage_error("--max-scrolls must be 0 or more");
    Ref since, until;
    PyObject* from = bound_attr(args.get(), "since", since);
    PyObject* to = bound_attr(args.get(), "until", until);
    if (from && to && PyUnicode_Compare(from, to) >= 0) usage_error("--since must be before --until");
    auto is_stdout = [](PyObject* o) { return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, "-") == 0; };
    Ref output = attr(args.get(), "output");
    if (flag_attr(args.get(), "resume")) {
        Ref format = attr(args.get(), "format");
        if (parse_format(format.get()) == Format::csv)
            usage_error("--resume reads the earlier json or ndjson file back, not csv");
        if (is_stdout(output.get())) usage_error("--resume needs an output file, not standard output");
    }
    if (int_attr(args.get(), "workers") < 1) usage_error("--workers must be 1 or more");
    if (flag_attr(args.get(), "comments")) {  // 0: none
        Ref comments_output = attr(args.get(), "comments_output");
        if (is_stdout(output.get()) && comments_output.get() == Py_None)
            usage_error("--output - with --comments needs --comments-output FILE");
        if (is_stdout(output.get()) && is_stdout(comments_output.get()))
            usage_error("the posts and the comments cannot both go to standard output");
    }
    Ref pages = pages_to_harvest(parser.get(), args.get());
    check(PyObject_SetAttrString(args.get(), "pages_to_harvest", pages.get()));
    if (PyList_GET_SIZE(pages.get()) > 1 && flag_attr(args.get(), "resume"))
        usage_error("--resume takes one page (its output file holds that page's posts)");
    Ref db = attr(args.get(), "db");
    Ref refresh = attr(args.get(), "refresh");
    if (db.get() != Py_None && flag_attr(args.get(), "resume"))
        usage_error("--resume and --db both say which posts are known: give one of them");
    if (refresh.get() != Py_None && db.get() == Py_None) usage_error("--refresh adds to a store: give --db");
    if (refresh.get() != Py_None && int_attr(args.get(), "refresh") < 1) usage_error("--refresh must be 1 or more");
    return args;
}

}  // namespace tarnwick::harvest
