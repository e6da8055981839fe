// The scrape subcommand: one page (resumable) or several, written once. While
// the harvest runs, what it finds is kept in OUTPUT.part; the output itself
// is only ever written whole.
#include "harvest/scrape.h"

#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/pages.h"
#include "harvest/parser.h"
#include "harvest/partial.h"
#include "harvest/resume.h"

namespace tarnwick::harvest {
namespace {

Ref default_output(PyObject* format) {
    return Ref::checked(PyUnicode_FromFormat("posts.%U", format));
}

// "cannot write OUTPUT: why", for an OSError now set.
[[noreturn]] void cannot_write(State& st, PyObject* output) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw_error_set();
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    raise_reason(st.harvest_error, "cannot write %U: %S", output, exc.get());
}

// The output, written whole. What fails here now (the disk full, the folder
// gone) is told in one line, and the posts wait in the partial results.
void write_output_file(State& st, PyObject* module, PyObject* records, Format format, PyObject* output) {
    try {
        write_records(st, module, records, format, output);
    } catch (const PyErrorSet&) {
        cannot_write(st, output);
    }
}

// Several pages: their posts together, newest first, written once every page
// has ended; the exit status is the highest of the pages'. The partial
// results stay while a page failed, so that a run of the same command
// harvests only the pages that did not end.
int scrape_several(State& st, PyObject* module, PyObject* args, PyObject* pages, const HarvestLimits& limits,
                   const RunOptions& run, Format format, PyObject* output, PartialResults& partial) {
    const bool quiet = flag_attr(args, "quiet");
    Board board(quiet);
    partial.open();
    std::vector<PageOutcome> outcomes =
        harvest_pages(st, module, pages, int_attr(args, "workers"), limits, run, board);
    Ref records = Ref::checked(PyList_New(0));
    int status = 0;
    long worked = 0;
    bool all_ended = true;
    for (const PageOutcome& page : outcomes) {
        if (page.status > status) status = page.status;
        all_ended = all_ended && (page.status == 0 || page.status == 4);
        if (page.status != 0) continue;
        ++worked;
        check(PyList_SetSlice(records.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, page.records.get()));
    }
    const Py_ssize_t count = PyList_GET_SIZE(records.get());
    if (count == 0) {
        write_stderr("tarnwick: no page gave posts; nothing written\n");
    } else {
        sort_newest_first(st, records.get());
        write_output_file(st, module, records.get(), format, output);
        if (!quiet) {
            Ref line = Ref::checked(PyUnicode_FromFormat("done: %zd posts from %ld of %zu pages written to %U\n",
                                                         count, worked, outcomes.size(), output));
            write_stderr(utf8_text(line.get()));
        }
    }
    if (all_ended) {
        partial.finish();
        return status;
    }
    partial.leave();
    const std::string kept = KeptNote::of(partial).text();
    if (!kept.empty()) write_stderr("tarnwick: " + kept + "\n");
    return status;
}

int scrape_one(State& st, PyObject* module, PyObject* args, PyObject* page_url, HarvestLimits& limits,
               const RunOptions& run, Format format, PyObject* output, PartialResults& partial, Progress& progress) {
    // The earlier file is read, and refused, before any browser starts.
    Ref known;
    if (flag_attr(args, "resume")) {
        known = read_known(st, output, format);
        if (!known) known = Ref::checked(PyList_New(0));
        limits.known = known.get();
    }
    Ref outcome;
    if (Ref reason = partial.ended(page_url)) {
        outcome = ended_harvest(st, page_url, reason.get(), limits);  // only the output was left to write
    } else {
        partial.open();
        outcome = scrape_page(st, module, page_url, limits, run, progress);
    }
    PyObject* records = PyTuple_GET_ITEM(outcome.get(), 0);
    PyObject* reason = PyTuple_GET_ITEM(outcome.get(), 1);
    const Py_ssize_t count = PyList_GET_SIZE(records);
    const ResumeCounts resumed = known ? count_resumed(st, records, known.get()) : ResumeCounts{count, count};
    if (resumed.brought == 0) {
        partial.finish();
        progress.interrupt_line();
        const char* where = limits.since || limits.until ? " in the date window" : "";
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: signed in and the page opened, but no post was found%s (%U)\n", where, reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
    progress.step("writing");
    write_output_file(st, module, records, format, output);
    partial.finish();
    Ref summary;
    if (known) {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd new posts, %zd posts written to %U (%U)",
                                                    resumed.added, count, output, reason));
    } else {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd posts written to %U (%U)", count, output, reason));
    }
    progress.done(utf8_text(summary.get()));
    return 0;
}

}  // namespace

int scrape_command(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, KeptNote& kept) {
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
    // Whatever would keep the output from being written is found now, before
    // an hour of scrolling, not after it.
    bool keeps_partial = false;
    try {
        keeps_partial = check_output(output.get());
    } catch (const PyErrorSet&) {
        cannot_write(st, output.get());
    }
    PartialResults partial = keeps_partial ? PartialResults(st, module, output.get(), pages.get()) : PartialResults();
    if (partial) limits.partial = &partial;
    try {
        if (PyList_GET_SIZE(pages.get()) != 1)
            return scrape_several(st, module, args, pages.get(), limits, run, format, output.get(), partial);
        return scrape_one(st, module, args, PyList_GET_ITEM(pages.get(), 0), limits, run, format, output.get(),
                          partial, progress);
    } catch (const PyErrorSet&) {
        // The run's own failure stays the one told; the note says what was kept.
        Ref pending = Ref::steal(PyErr_GetRaisedException());
        swallow_matching(PyExc_OSError, [&] { partial.leave(); });
        kept = KeptNote::of(partial);
        PyErr_SetRaisedException(pending.release());
        throw;
    }
}

}  // namespace tarnwick::harvest
