// The scrape subcommand: one page (resumable) or several, written once.
#include "harvest/scrape.h"

#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/pages.h"
#include "harvest/parser.h"
#include "harvest/resume.h"
#include "harvest/store/run.h"

#include <optional>

namespace tarnwick::harvest {
namespace {

Ref default_output(PyObject* format) {
    return Ref::checked(PyUnicode_FromFormat("posts.%U", format));
}

// Where the posts went: "written to FILE", "stored in STORE", or both.
Ref destination(PyObject* output, StoreRun* store) {
    if (output && store) return Ref::checked(PyUnicode_FromFormat("written to %U and stored in %U", output, store->shown()));
    if (store) return Ref::checked(PyUnicode_FromFormat("stored in %U", store->shown()));
    return Ref::checked(PyUnicode_FromFormat("written to %U", output));
}

// Several pages: their posts together, newest first, written once every page
// has ended; the exit status is the highest of the pages'.
int scrape_several(State& st, PyObject* module, PyObject* args, PyObject* pages, const HarvestLimits& limits,
                   const RunOptions& run, Format format, PyObject* output, StoreRun* store) {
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
    if (output) write_records(st, module, records.get(), format, output);
    if (PyObject_IsTrue(quiet.get()) == 1) return status;
    Ref where = destination(output, store);
    Ref line = Ref::checked(PyUnicode_FromFormat("done: %zd posts from %ld of %zu pages %U\n", count, worked,
                                                 outcomes.size(), where.get()));
    write_stderr(utf8_text(line.get()));
    return status;
}

int scrape_pages(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, StoreRun* store,
                 HarvestLimits& limits, PyObject* pages, PyObject* output);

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
    Ref output = Ref::checked(PyObject_GetAttrString(args, "output"));
    Ref db = Ref::checked(PyObject_GetAttrString(args, "db"));
    // With a store alone, no file is written.
    if (output.get() == Py_None && db.get() == Py_None) output = default_output(format_name.get());
    if (output.get() != Py_None) {
        try {
            check_writable_folder(output.get());
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            raise_reason(st.harvest_error, "cannot write %U: %s", output.get(), utf8_text(exc.get()).c_str());
        }
    }
    // The store is opened, and the run begun in it, before any browser starts.
    std::optional<StoreRun> store;
    Ref refresh;
    if (db.get() != Py_None) {
        store.emplace(st, module, db.get(), pages.get(), args);
        limits.sink = &*store;
        Ref days = Ref::checked(PyObject_GetAttrString(args, "refresh"));
        if (days.get() != Py_None) limits.refresh = (refresh = refresh_bound(int_attr(args, "refresh"))).get();
    }
    PyObject* file = output.get() == Py_None ? nullptr : output.get();
    int status;
    try {
        status = scrape_pages(st, module, args, run, progress, store ? &*store : nullptr, limits, pages.get(), file);
    } catch (const PyErrorSet&) {
        if (store) store->end_on_error();
        throw;
    }
    if (store) store->end(status);
    return status;
}

namespace {

int scrape_pages(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, StoreRun* store,
                 HarvestLimits& limits, PyObject* pages, PyObject* output) {
    const Format format = parse_format(Ref::checked(PyObject_GetAttrString(args, "format")).get());
    if (PyList_GET_SIZE(pages) != 1) return scrape_several(st, module, args, pages, limits, run, format, output, store);
    Ref page_url = Ref::borrow(PyList_GET_ITEM(pages, 0));
    // The earlier file is read, and refused, before any browser starts.
    Ref known;
    if (flag_attr(args, "resume")) {
        known = read_known(st, output, format);
        if (!known) known = Ref::checked(PyList_New(0));
        limits.known = known.get();
    }

    // The posts the store holds now, to tell the new ones afterwards.
    Ref stored = store ? store->known_ids(page_url.get()) : Ref();
    Ref outcome = scrape_page(st, module, page_url.get(), limits, run, progress);
    PyObject* records = PyTuple_GET_ITEM(outcome.get(), 0);
    PyObject* reason = PyTuple_GET_ITEM(outcome.get(), 1);
    const Py_ssize_t count = PyList_GET_SIZE(records);
    const ResumeCounts resumed = known    ? count_resumed(st, records, known.get())
                                 : stored ? count_new(st, records, stored.get())
                                          : ResumeCounts{count, count};
    if (resumed.brought == 0) {
        progress.interrupt_line();
        const char* where = limits.since || limits.until ? " in the date window" : "";
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: signed in and the page opened, but no post was found%s (%U)\n", where, reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
    if (output) {
        progress.step("writing");
        write_records(st, module, records, format, output);
    }
    Ref where = destination(output, store);
    Ref summary;
    if (known || stored) {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd new posts, %zd posts %U (%U)", resumed.added, count,
                                                    where.get(), reason));
    } else {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd posts %U (%U)", count, where.get(), reason));
    }
    progress.done(utf8_text(summary.get()));
    return 0;
}

}  // namespace

}  // namespace tarnwick::harvest
