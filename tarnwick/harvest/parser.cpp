// The command line: argparse builds and parses it; usage errors exit through
// parser.error with status 2 before anything starts.
#include "harvest/parser.h"

#include "core/errors.h"
#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/progress.h"
#include "harvest/window.h"

#include <utility>

namespace tarnwick::harvest {
namespace {

using KwList = std::initializer_list<std::pair<const char*, PyObject*>>;

Ref kwargs(KwList items) {
    Ref d = Ref::checked(PyDict_New());
    for (const auto& [key, value] : items) check(PyDict_SetItemString(d.get(), key, value));
    return d;
}

void add_argument(PyObject* parser, std::initializer_list<const char*> flags, KwList options) {
    Ref args = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(flags.size())));
    Py_ssize_t i = 0;
    for (const char* flag : flags) PyTuple_SET_ITEM(args.get(), i++, text(flag).release());
    Ref add = attr(parser, "add_argument");
    Ref kw = kwargs(options);
    Ref::checked(PyObject_Call(add.get(), args.get(), kw.get()));
}

// tarnwick.__version__: the package is imported already (this module lives in it).
Ref package_version() {
    Ref package = import_attr("tarnwick");
    return attr(package.get(), "__version__");
}

// argparse's type for --since and --until: the bound's text, or argparse's
// own complaint (a usage error, exit status 2).
PyObject* window_argument(PyObject*, PyObject* value) noexcept {
    return trampoline([&] {
        try {
            return window_bound(value);
        } catch (const PyErrorSet&) {
            // An offset can carry a date past the calendar's ends (year 1 to 9999).
            const bool outside = PyErr_ExceptionMatches(PyExc_OverflowError);
            if (!outside && !PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw;
            PyErr_Clear();
            Ref argparse = import_attr("argparse");
            Ref type_error = attr(argparse.get(), "ArgumentTypeError");
            PyErr_Format(type_error.get(),
                         outside ? "outside the calendar once its offset is applied: %R"
                                 : "not an ISO date or date-time: %R",
                         value);
            throw;
        }
    });
}

PyMethodDef window_argument_def = {"date", window_argument, METH_O, nullptr};

// `tarnwick export`: its own options only (no browser, no session).
void add_export_command(PyObject* module, PyObject* add_parser) {
    Ref help = text("write what a store holds: the latest records, newest first, as scrape writes them");
    Ref name = Ref::checked(Py_BuildValue("(s)", "export"));
    Ref command = Ref::checked(PyObject_Call(add_parser, name.get(),
                                             kwargs({{"help", help.get()}, {"description", help.get()}}).get()));
    Ref target = text("TARGET"), file = text("FILE"), url = text("URL"), date = text("DATE");
    Ref store_true = text("store_true"), json_name = text("json");
    Ref formats = Ref::checked(Py_BuildValue("[sss]", "json", "ndjson", "csv"));
    Ref date_type = Ref::checked(PyCFunction_NewEx(&window_argument_def, module, nullptr));
    add_argument(command.get(), {"--db"},
                 {{"metavar", target.get()}, {"required", Py_True},
                  {"help", text("the store: a file, sqlite:///FILE or postgresql://...").get()}});
    add_argument(command.get(), {"--format"},
                 {{"choices", formats.get()}, {"default", json_name.get()},
                  {"help", text("the output format (default json)").get()}});
    add_argument(command.get(), {"--output"},
                 {{"metavar", file.get()}, {"help", text("the output file (default: standard output)").get()}});
    add_argument(command.get(), {"--page"},
                 {{"metavar", url.get()}, {"help", text("only the posts of this page address, as given to scrape").get()}});
    add_argument(command.get(), {"--since"},
                 {{"type", date_type.get()}, {"metavar", date.get()},
                  {"help", text("only posts created at or after DATE (ISO date or date-time; UTC unless a zone "
                                "is given)").get()}});
    add_argument(command.get(), {"--until"},
                 {{"type", date_type.get()}, {"metavar", date.get()},
                  {"help", text("only posts created before DATE").get()}});
    Ref group = call_method(command.get(), "add_mutually_exclusive_group");
    add_argument(group.get(), {"--figures"},
                 {{"action", store_true.get()},
                  {"help", text("the time series instead: one row per post per run (post_id, seen_at, likes, "
                                "comments, shares, reactions)").get()}});
    add_argument(group.get(), {"--comments"},
                 {{"action", store_true.get()}, {"help", text("the comments of the posts instead").get()}});
    add_argument(command.get(), {"--quiet"},
                 {{"action", store_true.get()}, {"help", text("no summary on standard error").get()}});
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
        Ref argparse = import_attr("argparse");
        Ref type_error = attr(argparse.get(), "ArgumentTypeError");
        PyErr_Format(type_error.get(), "not a number of 0 or more, or all: %R", value);
        throw_error_set();
    });
}

PyMethodDef count_argument_def = {"count", count_argument, METH_O, nullptr};

// The top-level parser and scrape's own, whose usage line scrape's errors show.
struct Parsers {
    Ref top, login, status, scrape;
};

Parsers build_parser(PyObject* module) {
    Ref argparse = import_attr("argparse");
    Ref parser_class = attr(argparse.get(), "ArgumentParser");
    Ref empty = Ref::checked(PyTuple_New(0));

    Ref prog = text("tarnwick");
    Ref description = text("Collect the posts of a Facebook page with a saved session.");
    Ref epilog = text(
        "exit status: 0 posts written (login: signed in; status: still signed in), 1 error, 2 usage error,\n"
        "3 not signed in or a security check, 4 no post found, 130 interrupted, 143 terminated");
    Ref raw = attr(argparse.get(), "RawDescriptionHelpFormatter");
    Ref parser = Ref::checked(PyObject_Call(parser_class.get(), empty.get(),
                                            kwargs({{"prog", prog.get()},
                                                    {"description", description.get()},
                                                    {"epilog", epilog.get()},
                                                    {"formatter_class", raw.get()}})
                                                .get()));
    {
        Ref version = package_version();
        Ref shown = Ref::checked(PyUnicode_FromFormat("%%(prog)s %U", version.get()));
        Ref action = text("version");
        add_argument(parser.get(), {"--version"}, {{"action", action.get()}, {"version", shown.get()}});
    }

    // Options every subcommand takes.
    Ref common = Ref::checked(PyObject_Call(parser_class.get(), empty.get(), kwargs({{"add_help", Py_False}}).get()));
    {
        Ref file = text("FILE"), arg = text("ARG"), url = text("URL"), append = text("append"),
            store_true = text("store_true");
        Ref session_help = text("the session file (default: $XDG_CONFIG_HOME/tarnwick/session.json)");
        Ref chrome_help = text("an extra argument for Chrome, as --chrome-arg=--flag (repeatable)");
        Ref proxy_help = text("Chrome's proxy server");
        Ref quiet_help = text("no progress on standard error");
        Ref remote_help = text("start the browsers on this WebDriver endpoint (a Selenium Grid, or a chromedriver "
                               "started with --port) instead of locally");
        add_argument(common.get(), {"--session"}, {{"metavar", file.get()}, {"help", session_help.get()}});
        add_argument(common.get(), {"--chrome-arg"},
                     {{"metavar", arg.get()}, {"action", append.get()}, {"dest", text("chrome_args").get()},
                      {"help", chrome_help.get()}});
        add_argument(common.get(), {"--proxy"}, {{"metavar", url.get()}, {"help", proxy_help.get()}});
        add_argument(common.get(), {"--quiet"}, {{"action", store_true.get()}, {"help", quiet_help.get()}});
        add_argument(common.get(), {"--remote"}, {{"metavar", url.get()}, {"help", remote_help.get()}});
    }
    Ref parents = Ref::checked(PyList_New(1));
    PyList_SET_ITEM(parents.get(), 0, common.new_ref());

    Ref command_dest = text("command"), command_title = text("commands");
    Ref subparsers = Ref::checked(PyObject_Call(
        attr(parser.get(), "add_subparsers").get(), empty.get(),
        kwargs({{"dest", command_dest.get()}, {"required", Py_True}, {"title", command_title.get()}}).get()));
    Ref add_parser = attr(subparsers.get(), "add_parser");
    auto subcommand = [&](const char* name, const char* help) {
        Ref args = Ref::checked(Py_BuildValue("(s)", name));
        Ref help_text = text(help);
        return Ref::checked(PyObject_Call(add_parser.get(), args.get(),
                                          kwargs({{"parents", parents.get()}, {"help", help_text.get()},
                                                  {"description", help_text.get()}})
                                              .get()));
    };
    Ref login = subcommand("login",
                           "sign in (credentials from TARNWICK_EMAIL and TARNWICK_PASSWORD or prompts, or a "
                           "browser's exported cookies) and save the session");
    {
        Ref file = text("FILE");
        Ref cookies_help = text("make the session from a browser's exported cookies instead of signing in: "
                                "a cookies.txt file or the JSON list of a cookie-export extension");
        add_argument(login.get(), {"--cookies"}, {{"metavar", file.get()}, {"help", cookies_help.get()}});
    }
    Ref status = subcommand("status", "tell whether the saved session is still signed in (exit 0) or not (exit 3)");
    Ref scrape = subcommand("scrape", "collect the posts of one page or several, newest first");
    {
        Ref int_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
        Ref page_help = text("the page's address (several: their posts go to the one output)");
        Ref pages_help = text("a file of page addresses, one a line (blank lines and lines starting with # are skipped)");
        Ref workers_help = text("harvest up to K pages at the same time, in K browsers (default 1)");
        Ref per_browser_help = text("a worker harvests up to N pages in one browser, then starts a new one (default 20)");
        Ref twenty = Ref::checked(PyLong_FromLong(20));
        Ref light_help = text("fetch no pictures, videos or fonts: the posts come from the site's data, not from "
                              "them, so they are the same, for less CPU and traffic a page");
        Ref one = Ref::checked(PyLong_FromLong(1)), any = text("*");
        Ref n = text("N"), k = text("K"), file = text("FILE");
        Ref ten = Ref::checked(PyLong_FromLong(10)), limit = Ref::checked(PyLong_FromLong(300));
        Ref posts_help = text("how many posts, newest first (default 10; 0: all the timeline holds)");
        Ref scrolls_help = text("scroll at most K times (default 300)");
        Ref output_help = text("the output file (default posts.json, posts.ndjson or posts.csv; - is standard output)");
        Ref formats = Ref::checked(Py_BuildValue("[sss]", "json", "ndjson", "csv"));
        Ref json_name = text("json");
        Ref format_help = text("the output format (default json)");
        add_argument(scrape.get(), {"page_urls"},
                     {{"metavar", text("PAGE_URL").get()}, {"nargs", any.get()}, {"help", page_help.get()}});
        add_argument(scrape.get(), {"--pages"}, {{"metavar", file.get()}, {"help", pages_help.get()}});
        add_argument(scrape.get(), {"--workers"},
                     {{"type", int_type.get()}, {"default", one.get()}, {"metavar", k.get()},
                      {"help", workers_help.get()}});
        add_argument(scrape.get(), {"--pages-per-browser"},
                     {{"type", int_type.get()}, {"default", twenty.get()}, {"metavar", n.get()},
                      {"help", per_browser_help.get()}});
        add_argument(scrape.get(), {"--light"}, {{"action", text("store_true").get()}, {"help", light_help.get()}});
        add_argument(scrape.get(), {"--posts"},
                     {{"type", int_type.get()}, {"default", ten.get()}, {"metavar", n.get()}, {"help", posts_help.get()}});
        add_argument(scrape.get(), {"--max-scrolls"},
                     {{"type", int_type.get()}, {"default", limit.get()}, {"metavar", k.get()},
                      {"help", scrolls_help.get()}});
        add_argument(scrape.get(), {"--output"}, {{"metavar", file.get()}, {"help", output_help.get()}});
        add_argument(scrape.get(), {"--format"},
                     {{"choices", formats.get()}, {"default", json_name.get()}, {"help", format_help.get()}});

        Ref date_type = Ref::checked(PyCFunction_NewEx(&window_argument_def, module, nullptr));
        Ref date = text("DATE"), store_true = text("store_true");
        Ref since_help = text("only posts created at or after DATE (ISO date or date-time; UTC unless a zone is given)");
        Ref until_help = text("only posts created before DATE (ISO date or date-time; UTC unless a zone is given)");
        Ref resume_help = text("add to an existing json or ndjson --output file: stop once the page brings only "
                               "posts it already holds, and write the union");
        add_argument(scrape.get(), {"--since"},
                     {{"type", date_type.get()}, {"metavar", date.get()}, {"help", since_help.get()}});
        add_argument(scrape.get(), {"--until"},
                     {{"type", date_type.get()}, {"metavar", date.get()}, {"help", until_help.get()}});
        add_argument(scrape.get(), {"--resume"}, {{"action", store_true.get()}, {"help", resume_help.get()}});

        Ref target = text("TARGET"), days = text("DAYS");
        Ref db_help = text("also keep the posts in a store, each reading as it arrives: a file, sqlite:///FILE or "
                           "postgresql://... (with tarnwick[postgres]); posts it holds count as known, as with "
                           "--resume, and without --output no file is written");
        Ref refresh_help = text("with --db: read on past known posts, down to those created DAYS days ago, adding "
                                "their figures of this run to the store");
        add_argument(scrape.get(), {"--db"}, {{"metavar", target.get()}, {"help", db_help.get()}});
        add_argument(scrape.get(), {"--refresh"},
                     {{"type", int_type.get()}, {"metavar", days.get()}, {"help", refresh_help.get()}});

        Ref count_type = Ref::checked(PyCFunction_NewEx(&count_argument_def, module, nullptr));
        Ref zero = Ref::checked(PyLong_FromLong(0)), m = text("M");
        Ref comments_help = text("then open each post's page and gather its first N comments (0: none, the default; "
                                 "all: every one the site gives)");
        Ref replies_help = text("and the first M replies of each comment kept (default 0; all: every one)");
        Ref comments_output_help = text("the comments' file, in the output's format (default: the output's name "
                                        "with .comments before its extension, posts.comments.json)");
        add_argument(scrape.get(), {"--comments"},
                     {{"type", count_type.get()}, {"default", zero.get()}, {"metavar", n.get()},
                      {"help", comments_help.get()}});
        add_argument(scrape.get(), {"--replies"},
                     {{"type", count_type.get()}, {"default", zero.get()}, {"metavar", m.get()},
                      {"help", replies_help.get()}});
        add_argument(scrape.get(), {"--comments-output"},
                     {{"metavar", file.get()}, {"help", comments_output_help.get()}});
    }
    add_export_command(module, add_parser.get());
    return {std::move(parser), std::move(login), std::move(status), std::move(scrape)};
}

[[noreturn]] void usage_error(PyObject* parser, PyObject* message) {
    Ref::checked(PyObject_CallMethod(parser, "error", "O", message));
    PyErr_SetString(PyExc_SystemError, "parser.error() returned");
    throw_error_set();
}

[[noreturn]] void usage_error(PyObject* parser, const char* message) {
    usage_error(parser, Ref::checked(PyUnicode_FromString(message)).get());
}

bool is_control_or_space(Py_UCS4 c) { return c <= 0x20 || (c >= 0x7f && c < 0xa0) || Py_UNICODE_ISSPACE(c); }

// Whether a text is an http or https address with a host (and a port that is
// one), free of spaces and control characters.
bool is_web_address(PyObject* address) {
    if (!PyUnicode_Check(address)) return false;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(address); ++i)
        if (is_control_or_space(PyUnicode_READ_CHAR(address, i))) return false;
    Ref parse = Ref::checked(PyImport_ImportModule("urllib.parse"));
    Ref parts = Ref::checked(PyObject_CallMethod(parse.get(), "urlsplit", "O", address));
    Ref scheme = Ref::checked(PyObject_GetAttrString(parts.get(), "scheme"));
    if (PyUnicode_CompareWithASCIIString(scheme.get(), "https") != 0 &&
        PyUnicode_CompareWithASCIIString(scheme.get(), "http") != 0)
        return false;
    Ref host = Ref::checked(PyObject_GetAttrString(parts.get(), "hostname"));
    if (host.get() == Py_None || PyUnicode_GET_LENGTH(host.get()) == 0) return false;
    Ref port = Ref::steal(PyObject_GetAttrString(parts.get(), "port"));  // ValueError: not a port
    if (!port) clear_only(PyExc_ValueError);
    return static_cast<bool>(port);
}

// A page's address as the browser is to open it: http(s) with a host, and
// "www.facebook.com/NAME" or "facebook.com/NAME" taken as https. Anything
// else (no scheme, another scheme such as javascript: or file:, spaces,
// control characters, no host, a port that is not one) is a usage error.
Ref page_address(PyObject* parser, PyObject* given) {
    Ref address = Ref::borrow(given);
    if (PyUnicode_Check(given)) {
        Ref lowered = Ref::checked(PyObject_CallMethod(given, "lower", nullptr));
        for (const char* bare : {"www.facebook.com/", "facebook.com/"}) {
            Ref prefix = Ref::checked(PyUnicode_FromString(bare));
            if (check_size(PyUnicode_Tailmatch(lowered.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1)) == 1) {
                address = Ref::checked(PyUnicode_FromFormat("https://%U", given));
                break;
            }
        }
    }
    if (!is_web_address(address.get()))
        usage_error(parser, Ref::checked(PyUnicode_FromFormat(
                                "not a page address: %R (give https://www.facebook.com/NAME)", given))
                                .get());
    return address;
}

// args.<name> as a count of at least `least`, else a usage error naming --flag.
void check_count(PyObject* parser, PyObject* args, const char* name, const char* flag, long least) {
    Ref value = Ref::checked(PyObject_GetAttrString(args, name));
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow > 0) usage_error(parser, Ref::checked(PyUnicode_FromFormat("%s is too large", flag)).get());
    if (overflow < 0 || v < least)
        usage_error(parser, Ref::checked(PyUnicode_FromFormat("%s must be %ld or more", flag, least)).get());
}

// The addresses of the positional arguments, then those of the --pages file,
// each once, in the order first given. Usage errors (none at all, a file that
// cannot be read) exit through parser.error.
Ref pages_to_harvest(PyObject* parser, PyObject* args) {
    Ref pages = Ref::checked(PyList_New(0));
    Ref seen = Ref::checked(PySet_New(nullptr));
    auto add = [&](PyObject* given) {
        Ref url = page_address(parser, given);
        if (check(PySet_Contains(seen.get(), url.get()))) return;
        check(PySet_Add(seen.get(), url.get()));
        check(PyList_Append(pages.get(), url.get()));
    };
    Ref given = attr(args, "page_urls");
    Ref items = Ref::checked(PySequence_Fast(given.get(), "page addresses"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) add(PySequence_Fast_GET_ITEM(items.get(), i));

    Ref file = attr(args, "pages");
    if (file.get() != Py_None) {
        // UTF-8, a byte-order mark skipped (so that a first "#" line after it is a comment).
        Ref lines;
        Ref why;
        try {
            Ref data = read_bytes(file.get());
            lines = Ref::steal(PyUnicode_FromEncodedObject(data.get(), "utf-8-sig", "strict"));
            if (!lines) {
                clear_only(PyExc_UnicodeDecodeError);
                why = text("not UTF-8 text");
            }
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
            Ref exc = take_error();
            why = os_error_reason(exc.get());
        }
        if (why) {
            Ref message = Ref::checked(PyUnicode_FromFormat("cannot read --pages %U: %U", shown_text(file.get()).get(),
                                                            shown_text(why.get()).get()));
            usage_error(parser, message.get());
        }
        Ref split = call_method(lines.get(), "splitlines");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.get()); ++i) {
            Ref line = Ref::checked(PyObject_CallMethod(PyList_GET_ITEM(split.get(), i), "strip", nullptr));
            if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') continue;
            add(line.get());
        }
    }
    if (PyList_GET_SIZE(pages.get()) == 0) usage_error(parser, "give at least one PAGE_URL, or --pages FILE");
    return pages;
}

}  // namespace

bool is_command(PyObject* args, const char* name) {
    Ref command = attr(args, "command");
    return PyUnicode_Check(command.get()) && PyUnicode_CompareWithASCIIString(command.get(), name) == 0;
}

// A text bound of the parsed arguments, or NULL when not given.
PyObject* bound_attr(PyObject* args, const char* name, Ref& holder) {
    holder = Ref::checked(PyObject_GetAttrString(args, name));
    return holder.get() == Py_None ? nullptr : holder.get();
}

Ref parse_command_line(PyObject* module, PyObject* argv) {
    Parsers parsers = build_parser(module);
    Ref parse_args = Ref::checked(PyUnicode_FromString("parse_args"));
    Ref args = Ref::checked(PyObject_CallMethodOneArg(parsers.top.get(), parse_args.get(), argv));
    for (const auto& [name, own] : {std::pair{"login", &parsers.login}, std::pair{"status", &parsers.status},
                                    std::pair{"scrape", &parsers.scrape}}) {
        if (!is_command(args.get(), name)) continue;
        Ref remote = Ref::checked(PyObject_GetAttrString(args.get(), "remote"));
        if (remote.get() != Py_None && !is_web_address(remote.get()))
            usage_error(own->get(), Ref::checked(PyUnicode_FromFormat(
                                        "--remote is not a WebDriver address: %R (give http://HOST:PORT)",
                                        remote.get()))
                                        .get());
    }
    if (is_command(args.get(), "scrape")) {
        PyObject* parser = parsers.scrape.get();
        check_count(parser, args.get(), "posts", "--posts", 0);
        check_count(parser, args.get(), "max_scrolls", "--max-scrolls", 0);
        check_count(parser, args.get(), "workers", "--workers", 1);
        Ref since, until;
        PyObject* from = bound_attr(args.get(), "since", since);
        PyObject* to = bound_attr(args.get(), "until", until);
        if (from && to && PyUnicode_Compare(from, to) >= 0) usage_error(parser, "--since must be before --until");
        if (flag_attr(args.get(), "resume")) {
            Ref format = attr(args.get(), "format");
            Ref output = attr(args.get(), "output");
            if (parse_format(format.get()) == Format::csv)
                usage_error(parser, "--resume reads the earlier json or ndjson file back, not csv");
            if (PyUnicode_Check(output.get()) && PyUnicode_CompareWithASCIIString(output.get(), "-") == 0)
                usage_error(parser, "--resume needs an output file, not standard output");
        }
        check_count(parser, args.get(), "pages_per_browser", "--pages-per-browser", 1);
        for (const auto& [name, flag] : {std::pair{"comments", "--comments"}, std::pair{"replies", "--replies"}}) {
            Ref value = Ref::checked(PyObject_GetAttrString(args.get(), name));
            if (PyLong_Check(value.get())) check_count(parser, args.get(), name, flag, 0);  // else "all"
        }
        {
            Ref comments = attr(args.get(), "comments");
            Ref output = attr(args.get(), "output");
            Ref comments_output = attr(args.get(), "comments_output");
            auto is_stdout = [](PyObject* o) {
                return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, "-") == 0;
            };
            const bool wanted = check(PyObject_IsTrue(comments.get())) == 1;  // 0: none
            if (wanted && is_stdout(output.get()) && comments_output.get() == Py_None)
                usage_error(parser, "--output - with --comments needs --comments-output FILE");
            if (wanted && is_stdout(output.get()) && is_stdout(comments_output.get()))
                usage_error(parser, "the posts and the comments cannot both go to standard output");
            if (PyUnicode_Check(output.get()) && PyUnicode_GET_LENGTH(output.get()) == 0)
                usage_error(parser, "--output needs a file name (- for standard output)");
        }
        Ref pages = pages_to_harvest(parser, args.get());
        check(PyObject_SetAttrString(args.get(), "pages_to_harvest", pages.get()));
        if (PyList_GET_SIZE(pages.get()) > 1 && flag_attr(args.get(), "resume"))
            usage_error(parser, "--resume takes one page (its output file holds that page's posts)");
        Ref db = attr(args.get(), "db");
        Ref refresh = attr(args.get(), "refresh");
        if (db.get() != Py_None && flag_attr(args.get(), "resume"))
            usage_error(parser, "--resume and --db both say which posts are known: give one of them");
        if (refresh.get() != Py_None && db.get() == Py_None) usage_error(parser, "--refresh adds to a store: give --db");
        if (refresh.get() != Py_None) check_count(parser, args.get(), "refresh", "--refresh", 1);
    }
    return args;
}

}  // namespace tarnwick::harvest
