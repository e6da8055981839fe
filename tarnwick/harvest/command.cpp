// The tarnwick command: parse, install the signal handlers, run the
// subcommand, and turn its end into an exit status.
#include "harvest/command.h"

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

int dispatch(State& st, PyObject* module, PyObject* args, Progress& progress) {
    if (is_command(args, "export")) return export_command(st, module, args);
    RunOptions run;
    Ref session = Ref::checked(PyObject_GetAttrString(args, "session"));
    if (session.get() == Py_None) session = default_session_path();
    Ref chrome_args = Ref::checked(PyObject_GetAttrString(args, "chrome_args"));
    Ref proxy = Ref::checked(PyObject_GetAttrString(args, "proxy"));
    Ref remote = Ref::checked(PyObject_GetAttrString(args, "remote"));
    run.session = session.get();
    run.chrome_args = chrome_args.get();
    run.proxy = proxy.get();
    run.remote = remote.get();

    Ref email = Ref::borrow(Py_None), password = Ref::borrow(Py_None);
    if (is_command(args, "login")) {
        read_credentials(email, password, progress);
        run.email = email.get();
        run.password = password.get();
        login(st, module, run, progress);
        Ref summary = Ref::checked(PyUnicode_FromFormat("signed in; session saved to %U", session.get()));
        progress.done(utf8_text(summary.get()));
        return 0;
    }
    if (is_command(args, "status")) {
        require_status(st, module, run, progress);
        progress.done("signed in");
        return 0;
    }
    // scrape: the credentials are only a fallback for a missing or stale session.
    email = env_text("TARNWICK_EMAIL");
    password = env_text("TARNWICK_PASSWORD");
    if (!path_exists(session.get())) read_credentials(email, password, progress);
    run.email = email.get();
    run.password = password.get();
    return scrape_command(st, module, args, run, progress);
}

}  // namespace

int run_command(State& st, PyObject* module, PyObject* argv) {
    Ref args = parse_command_line(module, argv);
    Ref quiet = Ref::checked(PyObject_GetAttrString(args.get(), "quiet"));
    Progress progress = Progress::on_stderr(PyObject_IsTrue(quiet.get()) == 1);

    SignalHandlers handlers(st, module);
    try {
        return dispatch(st, module, args.get(), progress);
    } catch (const PyErrorSet&) {
        return exit_status(st, progress);
    }
}

}  // namespace tarnwick::harvest
