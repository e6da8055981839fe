// The command line: argparse builds and parses it; usage errors exit through
// parser.error with status 2 before anything starts.
#include "harvest/parser.h"

#include "core/errors.h"
#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/progress.h"
#include "harvest/window.h"

#include <cstdarg>
#include <utility>

namespace tarnwick::harvest {
namespace {

// parser.add_argument(*flags, **options), written as the help reads.
void add_argument(PyObject* parser, std::initializer_list<Value> flags, std::initializer_list<KwArg> options) {
    call_method_kw(parser, "add_argument", flags, options);
}

// argparse's complaint about an argument's value (a usage error, exit status 2).
template <class... A>
[[noreturn]] void argument_type_error(const char* format, A... args) {
    // Raising argparse.ArgumentTypeError from a type callable makes argparse report its message as
    // a usage error of that argument, rather than its generic "invalid value" text.
    Ref type_error = import_attr("argparse", "ArgumentTypeError");
    // %R puts the repr of the given text in the message, quotes included; the error is then set,
    // and throw_error_set carries it out as a PyErrorSet.
    PyErr_Format(type_error.get(), format, args...);
    throw_error_set();
}

// argparse's type for --since and --until: the bound's text, or argparse's
// own complaint.
PyObject* window_argument(PyObject*, PyObject* value) noexcept {
    // trampoline turns a thrown PyErrorSet into the NULL return the C API expects of this noexcept
    // entry point, leaving the set error for argparse to see.
    return trampoline([&] {
        try {
            return window_bound(value);
        } catch (const PyErrorSet&) {
            // An offset can carry a date past the calendar's ends (year 1 to 9999).
            const bool outside = PyErr_ExceptionMatches(PyExc_OverflowError);
            if (!outside && !PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw;
            // The first error is dropped so that only the complaint raised next is the one
            // argparse sees.
            PyErr_Clear();
            argument_type_error(outside ? "outside the calendar once its offset is applied: %R"
                                        : "not an ISO date or date-time: %R",
                                value);
        }
    });
}

// argparse's type for --comments and --replies: a whole number of 0 or more,
// or "all".
PyObject* count_argument(PyObject*, PyObject* value) noexcept {
    return trampoline([&] {
        // "all" is returned as the str itself, so the parsed value is either that str or a Python
        // int; check_scrape tells the two apart with PyLong_Check.
        if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "all") == 0) return Ref::borrow(value);
        // Base 10, with int()'s rules: surrounding whitespace, a sign and underscores are
        // accepted, "0x10" is not.
        Ref number = Ref::steal(PyLong_FromUnicodeObject(value, 10));
        // The test is against a Python 0, not a C long, so a huge number passes here; check_count
        // reports it later as too large. "-3" parses but fails this test.
        if (number && PyObject_RichCompareBool(number.get(), Ref::checked(PyLong_FromLong(0)).get(), Py_GE) == 1)
            return number;
        // A text that is no number leaves a ValueError, cleared so the complaint replaces it; a
        // negative number leaves no error to clear.
        if (!number) clear_only(PyExc_ValueError);
        // argument_type_error never returns, so the lambda never falls off its end.
        argument_type_error("not a number of 0 or more, or all: %R", value);
    });
}

// METH_O: argparse calls each type with the argument's one string.
PyMethodDef window_argument_def = {"date", window_argument, METH_O, nullptr};
PyMethodDef count_argument_def = {"count", count_argument, METH_O, nullptr};

// The argument types the options share.
struct Types {
    // int itself as a type: the value becomes a Python int of any size, so bounds are checked
    // later by check_count.
    PyObject* integer = reinterpret_cast<PyObject*>(&PyLong_Type);
    // Built once in build_parser and shared by scrape's and export's options; formats is the one
    // choices list for both --format options.
    Ref date, count, formats;

    // The module becomes each function's self, which both functions ignore.
    explicit Types(PyObject* module)
        : date(Ref::checked(PyCFunction_NewEx(&window_argument_def, module, nullptr))),
          count(Ref::checked(PyCFunction_NewEx(&count_argument_def, module, nullptr))),
          formats(Ref::checked(Py_BuildValue("[sss]", "json", "ndjson", "csv"))) {}
};

// The options every subcommand but export takes, in a parser without help
// that the subcommands name as their parent.
Ref common_options(PyObject* argparse) {
    // A parent parser needs add_help off, or every child would get a second -h/--help and argparse
    // would reject the clash.
    Ref common = call_method_kw(argparse, "ArgumentParser", {}, {{"add_help", Py_False}});
    PyObject* p = common.get();
    add_argument(p, {"--session"},
                 {{"metavar", "FILE"}, {"help", "the session file (default: $XDG_CONFIG_HOME/tarnwick/session.json)"}});
    // Each repeat appends one string under chrome_args, which stays None when none is given; the
    // --chrome-arg=--flag form is needed because argparse would take a separate "--flag" as an
    // option of its own.
    add_argument(p, {"--chrome-arg"},
                 {{"metavar", "ARG"}, {"action", "append"}, {"dest", "chrome_args"},
                  {"help", "an extra argument for Chrome, as --chrome-arg=--flag (repeatable)"}});
    add_argument(p, {"--proxy"}, {{"metavar", "URL"}, {"help", "Chrome's proxy server"}});
    add_argument(p, {"--quiet"}, {{"action", "store_true"}, {"help", "no progress on standard error"}});
    add_argument(p, {"--remote"},
                 {{"metavar", "URL"},
                  {"help", "start the browsers on this WebDriver endpoint (a Selenium Grid, or a chromedriver "
                           "started with --port) instead of locally"}});
    return common;
}

void add_scrape_options(PyObject* p, const Types& types) {
    // nargs "*" gives an empty list when none is given, so the need for at least one address is
    // checked in pages_to_harvest, which also counts --pages.
    add_argument(p, {"page_urls"},
                 {{"metavar", "PAGE_URL"}, {"nargs", "*"},
                  {"help", "the page's address (several: their posts go to the one output)"}});
    add_argument(p, {"--pages"},
                 {{"metavar", "FILE"},
                  {"help", "a file of page addresses, one a line (blank lines and lines starting with # are skipped)"}});
    // argparse passes only string defaults through type, so this default of 1 stays the int 1; the
    // lower bound of 1 is checked by check_scrape.
    add_argument(p, {"--workers"},
                 {{"type", types.integer}, {"default", 1}, {"metavar", "K"},
                  {"help", "harvest up to K pages at the same time, in K browsers (default 1)"}});
    add_argument(p, {"--pages-per-browser"},
                 {{"type", types.integer}, {"default", 20}, {"metavar", "N"},
                  {"help", "a worker harvests up to N pages in one browser, then starts a new one (default 20)"}});
    add_argument(p, {"--light"},
                 {{"action", "store_true"},
                  {"help", "fetch no pictures, videos or fonts: the posts come from the site's data, not from "
                           "them, so they are the same, for less CPU and traffic a page"}});
    add_argument(p, {"--posts"},
                 {{"type", types.integer}, {"default", 10}, {"metavar", "N"},
                  {"help", "how many posts, newest first (default 10; 0: all the timeline holds)"}});
    add_argument(p, {"--max-scrolls"},
                 {{"type", types.integer}, {"default", 300}, {"metavar", "K"},
                  {"help", "scroll at most K times (default 300)"}});
    add_argument(p, {"--output"},
                 {{"metavar", "FILE"},
                  {"help", "the output file (default posts.json, posts.ndjson or posts.csv; - is standard output)"}});
    add_argument(p, {"--format"},
                 {{"choices", types.formats.get()}, {"default", "json"}, {"help", "the output format (default json)"}});
    // The type gives back the bound's text, which check_scrape compares as text against --until.
    add_argument(p, {"--since"},
                 {{"type", types.date.get()}, {"metavar", "DATE"},
                  {"help", "only posts created at or after DATE (ISO date or date-time; UTC unless a zone is given)"}});
    add_argument(p, {"--until"},
                 {{"type", types.date.get()}, {"metavar", "DATE"},
                  {"help", "only posts created before DATE (ISO date or date-time; UTC unless a zone is given)"}});
    add_argument(p, {"--resume"},
                 {{"action", "store_true"},
                  {"help", "add to an existing json or ndjson --output file: stop once the page brings only "
                           "posts it already holds, and write the union"}});
    add_argument(p, {"--db"},
                 {{"metavar", "TARGET"},
                  {"help", "also keep the posts in a store, each reading as it arrives: a file, sqlite:///FILE or "
                           "postgresql://... (with tarnwick[postgres]); posts it holds count as known, as with "
                           "--resume, and without --output no file is written"}});
    // No default: None means not given, which check_scrape uses to tie --refresh to --db.
    add_argument(p, {"--refresh"},
                 {{"type", types.integer}, {"metavar", "DAYS"},
                  {"help", "with --db: read on past known posts, down to those created DAYS days ago, adding "
                           "their figures of this run to the store"}});
    // The default 0 is an int and skips the count type; the value is thus an int of 0 or more, or
    // "all".
    add_argument(p, {"--comments"},
                 {{"type", types.count.get()}, {"default", 0}, {"metavar", "N"},
                  {"help", "then open each post's page and gather its first N comments (0: none, the default; "
                           "all: every one the site gives)"}});
    add_argument(p, {"--replies"},
                 {{"type", types.count.get()}, {"default", 0}, {"metavar", "M"},
                  {"help", "and the first M replies of each comment kept (default 0; all: every one)"}});
    add_argument(p, {"--comments-output"},
                 {{"metavar", "FILE"},
                  {"help", "the comments' file, in the output's format (default: the output's name with .comments "
                           "before its extension, posts.comments.json)"}});
}

// `tarnwick export`: its own options only (no browser, no session).
void add_export_options(PyObject* p, const Types& types) {
    // Required: export without --db is an argparse usage error.
    add_argument(p, {"--db"},
                 {{"metavar", "TARGET"}, {"required", Py_True},
                  {"help", "the store: a file, sqlite:///FILE or postgresql://..."}});
    add_argument(p, {"--format"},
                 {{"choices", types.formats.get()}, {"default", "json"}, {"help", "the output format (default json)"}});
    add_argument(p, {"--output"}, {{"metavar", "FILE"}, {"help", "the output file (default: standard output)"}});
    add_argument(p, {"--page"},
                 {{"metavar", "URL"}, {"help", "only the posts of this page address, as given to scrape"}});
    add_argument(p, {"--since"},
                 {{"type", types.date.get()}, {"metavar", "DATE"},
                  {"help", "only posts created at or after DATE (ISO date or date-time; UTC unless a zone is given)"}});
    add_argument(p, {"--until"},
                 {{"type", types.date.get()}, {"metavar", "DATE"}, {"help", "only posts created before DATE"}});
    // Giving both --figures and --comments is a usage error raised by argparse itself.
    Ref group = call_method(p, "add_mutually_exclusive_group");
    add_argument(group.get(), {"--figures"},
                 {{"action", "store_true"},
                  {"help", "the time series instead: one row per post per run (post_id, seen_at, likes, comments, "
                           "shares, reactions)"}});
    // Here --comments is a plain switch, unlike scrape's count: export's parser is separate and
    // does not take scrape's options.
    add_argument(group.get(), {"--comments"},
                 {{"action", "store_true"}, {"help", "the comments of the posts instead"}});
    // Export takes no common options, so it declares its own --quiet.
    add_argument(p, {"--quiet"}, {{"action", "store_true"}, {"help", "no summary on standard error"}});
}

// The top-level parser and the subcommands' own, whose usage lines their errors show.
struct Parsers {
    // Export's parser is not kept: nothing after parsing reports a usage error of export.
    Ref top, login, status, scrape;
};

Parsers build_parser(PyObject* module) {
    Ref argparse = import_attr("argparse");
    // RawDescriptionHelpFormatter keeps the epilog's "\n" as written; the default formatter would
    // rewrap description and epilog.
    Ref top = call_method_kw(
        argparse.get(), "ArgumentParser", {},
        {{"prog", "tarnwick"},
         {"description", "Collect the posts of a Facebook page with a saved session."},
         {"epilog", "exit status: 0 posts written (login: signed in; status: still signed in), 1 error, 2 usage "
                    "error,\n3 not signed in or a security check, 4 no post found, 130 interrupted, 143 terminated"},
         {"formatter_class", attr(argparse.get(), "RawDescriptionHelpFormatter").get()}});
    {
        // tarnwick.__version__: the package is imported already (this module lives in it).
        Ref version = import_attr("tarnwick", "__version__");
        // "%%" gives a literal "%", so the text holds "%(prog)s", which argparse's version action
        // fills with the program name.
        Ref shown = Ref::checked(PyUnicode_FromFormat("%%(prog)s %U", version.get()));
        add_argument(top.get(), {"--version"}, {{"action", "version"}, {"version", shown.get()}});
    }
    // argparse wants parents as a list; the one common parser is shared by login, status and
    // scrape.
    Ref parents = Ref::checked(PyList_New(1));
    // PyList_SET_ITEM takes over the reference, hence release().
    PyList_SET_ITEM(parents.get(), 0, common_options(argparse.get()).release());
    // required makes a missing subcommand a usage error; its name lands in args.command, which
    // is_command reads.
    Ref subparsers =
        call_method_kw(top.get(), "add_subparsers", {}, {{"dest", "command"}, {"required", Py_True}, {"title", "commands"}});
    // A subcommand, its help also its description; export takes none of the common options.
    auto subcommand = [&](const char* name, bool common, const char* help) {
        if (!common) return call_method_kw(subparsers.get(), "add_parser", {name}, {{"help", help}, {"description", help}});
        return call_method_kw(subparsers.get(), "add_parser", {name},
                              {{"parents", parents.get()}, {"help", help}, {"description", help}});
    };
    // Made once, so scrape and export share the same type objects and choices list.
    const Types types(module);

    Ref login = subcommand("login", true,
                           "sign in (credentials from TARNWICK_EMAIL and TARNWICK_PASSWORD or prompts, or a "
                           "browser's exported cookies) and save the session");
    add_argument(login.get(), {"--cookies"},
                 {{"metavar", "FILE"},
                  {"help", "make the session from a browser's exported cookies instead of signing in: a cookies.txt "
                           "file or the JSON list of a cookie-export extension"}});
    Ref status = subcommand("status", true, "tell whether the saved session is still signed in (exit 0) or not (exit 3)");
    Ref scrape = subcommand("scrape", true, "collect the posts of one page or several, newest first");
    add_scrape_options(scrape.get(), types);
    Ref export_ = subcommand("export", false,
                             "write what a store holds: the latest records, newest first, as scrape writes them");
    add_export_options(export_.get(), types);
    // Export's parser is left out of the result, as Parsers has no place for it.
    return {std::move(top), std::move(login), std::move(status), std::move(scrape)};
}

// parser.error(message): argparse's usage line and message, exit status 2.
[[noreturn]] void usage_error(PyObject* parser, const char* format, ...) {
    va_list va;
    va_start(va, format);
    // The format takes PyUnicode_FromFormat's codes (%s, %ld, %R, %U), as the callers below use
    // them.
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, va));
    va_end(va);
    if (!message) throw_error_set();
    // argparse's error() prints the usage and message and exits with status 2 by raising
    // SystemExit, so this call normally ends in a thrown PyErrorSet.
    call_method(parser, "error", message.get());
    // Reached only if error() returned; a SystemError is raised instead, so the function still
    // never returns.
    PyErr_SetString(PyExc_SystemError, "parser.error() returned");
    throw_error_set();
}

bool is_text(PyObject* value, const char* s) {
    // Any non-str, None among them, is never equal.
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, s) == 0;
}

// Up to 0x20 covers the C0 controls and the space, 0x7f to 0x9f DEL and the C1 controls, and
// ISSPACE other spaces such as U+00A0 or U+3000.
bool is_control_or_space(Py_UCS4 c) { return c <= 0x20 || (c >= 0x7f && c < 0xa0) || Py_UNICODE_ISSPACE(c); }

// Whether a text is an http or https address with a host (and a port that is
// one), free of spaces and control characters, and UTF-8 all through: bytes
// of a command line that are not come as lone surrogates, which neither the
// browser nor a store can take.
bool is_web_address(PyObject* address) {
    if (!PyUnicode_Check(address)) return false;
    // Lone surrogates cannot be encoded as UTF-8; only that UnicodeEncodeError is cleared, and the
    // text is rejected.
    if (!PyUnicode_AsUTF8AndSize(address, nullptr)) {
        clear_only(PyExc_UnicodeEncodeError);
        return false;
    }
    // Checked on the text itself before urlsplit, which can drop some such characters silently and
    // so would hide them.
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(address); ++i)
        if (is_control_or_space(PyUnicode_READ_CHAR(address, i))) return false;
    Ref urlsplit = import_attr("urllib.parse", "urlsplit");
    Ref parts = Ref::checked(PyObject_CallOneArg(urlsplit.get(), address));
    Ref scheme = attr(parts.get(), "scheme");
    if (!is_text(scheme.get(), "https") && !is_text(scheme.get(), "http")) return false;
    Ref host = attr(parts.get(), "hostname");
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
        Ref lowered = call_method(given, "lower");
        for (const char* bare : {"www.facebook.com/", "facebook.com/"}) {
            // Tailmatch with direction -1 tests the start; check_size throws on its error result
            // of -1.
            if (check_size(PyUnicode_Tailmatch(lowered.get(), text(bare).get(), 0, PY_SSIZE_T_MAX, -1)) == 1) {
                address = Ref::checked(PyUnicode_FromFormat("https://%U", given));
                break;
            }
        }
    }
    if (!is_web_address(address.get()))
        usage_error(parser, "not a page address: %R (give https://www.facebook.com/NAME)", given);
    return address;
}

// args.<name> as a count of at least `least`, else a usage error naming --flag.
void check_count(PyObject* parser, PyObject* args, const char* name, const char* flag, long least) {
    Ref value = attr(args, name);
    int overflow = 0;
    // On overflow the result is -1 with no error set, and overflow is +1 or -1 by the side
    // exceeded; a real error, such as a non-int value, leaves an error set.
    const long v = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow > 0) usage_error(parser, "%s is too large", flag);
    // Example: --workers 0 gives v 0 under a least of 1, so the message is "--workers must be 1 or
    // more"; a value below LONG_MIN gets the same message.
    if (overflow < 0 || v < least) usage_error(parser, "%s must be %ld or more", flag, least);
}

// The addresses of the positional arguments, then those of the --pages file,
// each once, in the order first given. Usage errors (none at all, a file that
// cannot be read) exit through parser.error.
Ref pages_to_harvest(PyObject* parser, PyObject* args) {
    Ref pages = Ref::checked(PyList_New(0));
    Ref seen = Ref::checked(PySet_New(nullptr));
    auto add = [&](PyObject* given) {
        // An address that is not one ends the run here with a usage error.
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
            // utf-8-sig drops a leading byte-order mark; strict makes any invalid byte a
            // UnicodeDecodeError.
            lines = Ref::steal(PyUnicode_FromEncodedObject(data.get(), "utf-8-sig", "strict"));
            if (!lines) {
                clear_only(PyExc_UnicodeDecodeError);
                why = text("not UTF-8 text");
            }
        } catch (const PyErrorSet&) {
            // Only read failures (OSError, ValueError) become a usage error; anything else
            // propagates unchanged.
            if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
            Ref exc = take_error();
            why = os_error_reason(exc.get());
        }
        if (why)
            usage_error(parser, "cannot read --pages %U: %U", shown_text(file.get()).get(), shown_text(why.get()).get());
        // splitlines also splits on "\r\n" and other line boundaries, and strip removes
        // surrounding spaces, so "  # note" is a comment too.
        Ref split = call_method(lines.get(), "splitlines");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.get()); ++i) {
            Ref line = call_method(PyList_GET_ITEM(split.get(), i), "strip");
            if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') continue;
            add(line.get());
        }
    }
    // The list is empty only when no address was given at all, since every one given is either
    // added or a usage error.
    if (PyList_GET_SIZE(pages.get()) == 0) usage_error(parser, "give at least one PAGE_URL, or --pages FILE");
    return pages;
}

// The rules of scrape's arguments that argparse cannot check, in the order
// their usage errors are told.
void check_scrape(PyObject* parser, PyObject* args) {
    // Each check ends the run at its first failure, so this order is the order in which usage
    // errors are reported.
    check_count(parser, args, "posts", "--posts", 0);
    check_count(parser, args, "max_scrolls", "--max-scrolls", 0);
    check_count(parser, args, "workers", "--workers", 1);
    Ref since, until;
    PyObject* from = bound_attr(args, "since", since);
    PyObject* to = bound_attr(args, "until", until);
    // Equal bounds fail as well: --since includes its moment and --until excludes its own, so the
    // window would hold nothing.
    if (from && to && PyUnicode_Compare(from, to) >= 0) usage_error(parser, "--since must be before --until");
    const bool resume = flag_attr(args, "resume");
    Ref format = attr(args, "format");
    Ref output = attr(args, "output");
    if (resume && parse_format(format.get()) == Format::csv)
        usage_error(parser, "--resume reads the earlier json or ndjson file back, not csv");
    if (resume && is_text(output.get(), "-")) usage_error(parser, "--resume needs an output file, not standard output");
    check_count(parser, args, "pages_per_browser", "--pages-per-browser", 1);
    for (const auto& [name, flag] : {std::pair{"comments", "--comments"}, std::pair{"replies", "--replies"}}) {
        Ref value = attr(args, name);
        // A str here can only be "all", since the count type allows nothing else, and it needs no
        // bound check.
        if (PyLong_Check(value.get())) check_count(parser, args, name, flag, 0);  // else "all"
    }
    const bool comments = flag_attr(args, "comments");  // 0: none
    Ref comments_output = attr(args, "comments_output");
    // output is None when not given, so these tests apply only to an explicit "-".
    if (comments && is_text(output.get(), "-") && comments_output.get() == Py_None)
        usage_error(parser, "--output - with --comments needs --comments-output FILE");
    if (comments && is_text(output.get(), "-") && is_text(comments_output.get(), "-"))
        usage_error(parser, "the posts and the comments cannot both go to standard output");
    if (is_text(output.get(), "")) usage_error(parser, "--output needs a file name (- for standard output)");
    // Read after the option checks so their errors come first, then stored on args as
    // pages_to_harvest for the run to use.
    Ref pages = pages_to_harvest(parser, args);
    check(PyObject_SetAttrString(args, "pages_to_harvest", pages.get()));
    // Checked only now, because the number of pages is known only once the --pages file is read.
    if (PyList_GET_SIZE(pages.get()) > 1 && resume)
        usage_error(parser, "--resume takes one page (its output file holds that page's posts)");
    Ref db = attr(args, "db");
    Ref refresh = attr(args, "refresh");
    if (db.get() != Py_None && resume)
        usage_error(parser, "--resume and --db both say which posts are known: give one of them");
    if (refresh.get() != Py_None && db.get() == Py_None) usage_error(parser, "--refresh adds to a store: give --db");
    // The lower bound of 1 is checked only once --db is known to be given.
    if (refresh.get() != Py_None) check_count(parser, args, "refresh", "--refresh", 1);
}

}  // namespace

bool is_command(PyObject* args, const char* name) {
    Ref command = attr(args, "command");
    return is_text(command.get(), name);
}

// A text bound of the parsed arguments, or NULL when not given.
PyObject* bound_attr(PyObject* args, const char* name, Ref& holder) {
    // holder keeps the value alive; the pointer returned is borrowed from it and valid while
    // holder lives.
    holder = attr(args, name);
    return holder.get() == Py_None ? nullptr : holder.get();
}

Ref parse_command_line(PyObject* module, PyObject* argv) {
    Parsers parsers = build_parser(module);
    // parse_args exits through SystemExit on argparse's own usage errors, --help and --version.
    Ref args = call_method(parsers.top.get(), "parse_args", argv);
    // Only subcommands with the common options have args.remote; export is skipped before attr
    // reads it.
    for (const auto& [name, own] : {std::pair{"login", &parsers.login}, std::pair{"status", &parsers.status},
                                    std::pair{"scrape", &parsers.scrape}}) {
        if (!is_command(args.get(), name)) continue;
        Ref remote = attr(args.get(), "remote");
        if (remote.get() != Py_None && !is_web_address(remote.get()))
            usage_error(own->get(), "--remote is not a WebDriver address: %R (give http://HOST:PORT)", remote.get());
    }
    // Export's arguments get no checks beyond argparse's own.
    if (is_command(args.get(), "scrape")) check_scrape(parsers.scrape.get(), args.get());
    return args;
}

}  // namespace tarnwick::harvest
