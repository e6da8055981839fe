// The scrape subcommand: one page (resumable) or several, written once.
#include "harvest/scrape.h"

#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/pages.h"
#include "harvest/parser.h"
#include "harvest/resume.h"

namespace tarnwick::harvest {
namespace {

Ref default_output(PyObject* format) {
    return Ref::checked(PyUnicode_FromFormat("posts.%U", format));
}

// Several pages: their posts together, newest first, written once every page
// has ended; the exit status is the highest of the pages'.
int scrape_several(State& st, PyObject* module, PyObject* args, PyObject* pages, const HarvestLimits& limits,
                   const RunOptions& run, Format format, PyObject* output) {
    Ref quiet = Ref::checked(PyObject_GetAttrString(args, "quiet"));
    Board board(PyObject_IsTrue(quiet.get()) == 1);
    std::vector<PageOutcome> outcomes =
        harvest_pages(st, module, pages, int_attr(args, "workers"), limits, run, board);
    Ref records = Ref::checked(PyList_New(0));
    int status = 0;
    long worked = 0;
    for (const PageOutcome& page : outcomes) {
        if (page.status > status) status = page.status;
        if (page.status != 0) continue;
        ++worked;
        check(PyList_SetSlice(records.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, page.records.get()));
    }
    const Py_ssize_t count = PyList_GET_SIZE(records.get());
    if (count == 0) {
        write_stderr("tarnwick: no page gave posts; nothing written\n");
        return status;
    }
    sort_newest_first(st, records.get());
    write_records(st, module, records.get(), format, output);
    if (PyObject_IsTrue(quiet.get()) == 1) return status;
    Ref line = Ref::checked(PyUnicode_FromFormat("done: %zd posts from %ld of %zu pages written to %U\n", count, worked,
                                                 outcomes.size(), output));
    write_stderr(utf8_text(line.get()));
    return status;
}

}  // namespace

int scrape_command(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress) {
    HarvestLimits limits;
    limits.posts = int_attr(args, "posts");
    limits.max_scrolls = int_attr(args, "max_scrolls");
    Ref pages = Ref::checked(PyObject_GetAttrString(args, "pages_to_harvest"));
    Ref since, until;
    limits.since = bound_attr(args, "since", since);
    limits.until = bound_attr(args, "until", until);
    Ref format_name = Ref::checked(PyObject_GetAttrString(args, "format"));
    const Format format = parse_format(format_name.get());
    Ref output = Ref::checked(PyObject_GetAttrString(args, "output"));
    if (output.get() == Py_None) output = default_output(format_name.get());
    try {
        check_writable_folder(output.get());
    } catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        raise_reason(st.harvest_error, "cannot write %U: %s", output.get(), utf8_text(exc.get()).c_str());
    }
    if (PyList_GET_SIZE(pages.get()) != 1)
        return scrape_several(st, module, args, pages.get(), limits, run, format, output.get());
    Ref page_url = Ref::borrow(PyList_GET_ITEM(pages.get(), 0));
    // The earlier file is read, and refused, before any browser starts.
    Ref known;
    if (flag_attr(args, "resume")) {
        known = read_known(st, output.get(), format);
        if (!known) known = Ref::checked(PyList_New(0));
        limits.known = known.get();
    }

    Ref outcome = scrape_page(st, module, page_url.get(), limits, run, progress);
    PyObject* records = PyTuple_GET_ITEM(outcome.get(), 0);
    PyObject* reason = PyTuple_GET_ITEM(outcome.get(), 1);
    const Py_ssize_t count = PyList_GET_SIZE(records);
    const ResumeCounts resumed = known ? count_resumed(st, records, known.get()) : ResumeCounts{count, count};
    if (resumed.brought == 0) {
        progress.interrupt_line();
        const char* where = limits.since || limits.until ? " in the date window" : "";
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: signed in and the page opened, but no post was found%s (%U)\n", where, reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
    progress.step("writing");
    write_records(st, module, records, format, output.get());
    Ref summary;
    if (known) {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd new posts, %zd posts written to %U (%U)",
                                                    resumed.added, count, output.get(), reason));
    } else {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd posts written to %U (%U)", count, output.get(), reason));
    }
    progress.done(utf8_text(summary.get()));
    return 0;
}

}  // namespace tarnwick::harvest
