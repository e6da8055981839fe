// The tarnwick command: parse, install the signal handlers, run the
// subcommand, and turn its end into an exit status.
#include "harvest/command.h"

#include "harvest/exported_cookies.h"
#include "harvest/files.h"
#include "harvest/parser.h"
#include "harvest/prompts.h"
#include "harvest/runs.h"
#include "harvest/scrape.h"
#include "harvest/session.h"
#include "harvest/signals.h"
#include "harvest/statuses.h"
#include "harvest/store/export.h"

namespace tarnwick::harvest {
namespace {

// Selenium's manager, unless told otherwise, looks for browsers to download
// and sends usage statistics on every start, and prints a line each time it
// cannot; the command uses the Chrome it finds and sends nothing.
void keep_selenium_offline() {
    Ref environ = import_attr("os", "environ");
    for (const char* name : {"SE_OFFLINE", "SE_AVOID_STATS"})
        call_method(environ.get(), "setdefault", text(name).get(), text("true").get());
}

int dispatch(State& st, PyObject* module, PyObject* args, Progress& progress, KeptNote& kept) {
    if (is_command(args, "export")) return export_command(st, module, args);
    RunOptions run;
    Ref session = attr(args, "session");
    // The default session's folder is the command's own, made private with it.
    const bool own_folder = session.get() == Py_None;
    if (own_folder) session = default_session_path();
    Ref chrome_args = attr(args, "chrome_args");
    Ref proxy = attr(args, "proxy");
    Ref remote = attr(args, "remote");
    run.session = session.get();
    run.chrome_args = chrome_args.get();
    run.proxy = proxy.get();
    run.remote = remote.get();

    Ref email = Ref::borrow(Py_None), password = Ref::borrow(Py_None);
    if (is_command(args, "login")) {
        check_session_file(st, module, session.get(), own_folder, false);  // replaced, so only made private
        check_session_writable(st, session.get());  // before a sign-in is spent
        Ref cookies_file = attr(args, "cookies");
        if (cookies_file.get() != Py_None) {
            Ref cookies = read_exported_cookies(st, module, cookies_file.get());  // before any browser starts
            login_with_cookies(st, module, run, cookies.get(), progress);
        } else {
            read_credentials(email, password, progress);
            run.email = email.get();
            run.password = password.get();
            login(st, module, run, progress);
        }
        Ref summary = Ref::checked(
            PyUnicode_FromFormat("signed in; session saved to %U", shown_text(session.get()).get()));
        progress.done(utf8_text(summary.get()));
        return 0;
    }
    // A session file that is not one is told before any browser starts.
    Ref saved = check_session_file(st, module, session.get(), own_folder, true);
    if (is_command(args, "status")) {
        require_status(st, module, run, progress);
        progress.done("signed in");
        return 0;
    }
    // scrape: the credentials are only a fallback for a missing or stale session.
    email = env_text("TARNWICK_EMAIL");
    password = env_text("TARNWICK_PASSWORD");
    if (!saved) read_credentials(email, password, progress);
    run.email = email.get();
    run.password = password.get();
    run.light = flag_attr(args, "light");
    run.pages_per_browser = int_attr(args, "pages_per_browser");
    return scrape_command(st, module, args, run, progress, kept);
}

}  // namespace

int run_command(State& st, PyObject* module, PyObject* argv) {
    keep_selenium_offline();
    Ref args = parse_command_line(module, argv);
    Progress progress = Progress::on_stderr(flag_attr(args.get(), "quiet"));

    SignalHandlers handlers(st, module);
    KeptNote kept;
    try {
        return dispatch(st, module, args.get(), progress, kept);
    } catch (const PyErrorSet&) {
        return exit_status(st, progress, kept);
    }
}

}  // namespace tarnwick::harvest
