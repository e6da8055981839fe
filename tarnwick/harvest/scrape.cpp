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

// Appends the records of one page to `records`, leaving out the posts an
// earlier page gave (the same post shared, or one page under two addresses):
// one record per post_id, the first page's.
void add_new_posts(State& st, PyObject* records, PyObject* page_records, PyObject* seen) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(page_records); ++i) {
        PyObject* record = PyList_GET_ITEM(page_records, i);
        Ref post_id = PyDict_Check(record) ? dict_item(record, st.round.post_id) : Ref();
        bool keyed = post_id && post_id.get() != Py_None;
        if (keyed && PyObject_Hash(post_id.get()) == -1) {
            clear_only(PyExc_TypeError);  // an unhashable id tells no post from another
            keyed = false;
        }
        if (keyed) {
            if (check(PySet_Contains(seen, post_id.get()))) continue;
            check(PySet_Add(seen, post_id.get()));
        }
        check(PyList_Append(records, record));
    }
}

// Several pages: their posts together, each once, newest first, written once
// every page has ended; the exit status is the highest of the pages'.
int scrape_several(State& st, PyObject* module, PyObject* args, PyObject* pages, const HarvestLimits& limits,
                   const RunOptions& run, Format format, PyObject* output) {
    const bool quiet = flag_attr(args, "quiet");
    Board board(quiet);
    std::vector<PageOutcome> outcomes =
        harvest_pages(st, module, pages, int_attr(args, "workers"), limits, run, board);
    Ref records = Ref::checked(PyList_New(0));
    Ref seen = Ref::checked(PySet_New(nullptr));
    int status = 0;
    long worked = 0;
    for (const PageOutcome& page : outcomes) {
        if (page.status > status) status = page.status;
        if (page.status != 0) continue;
        ++worked;
        add_new_posts(st, records.get(), page.records.get(), seen.get());
    }
    const Py_ssize_t count = PyList_GET_SIZE(records.get());
    if (count == 0) {
        write_stderr("tarnwick: no page gave posts; nothing written\n");
        return status;
    }
    sort_newest_first(st, records.get());
    write_records(st, module, records.get(), format, output);
    if (quiet) return status;
    Ref line = Ref::checked(PyUnicode_FromFormat("done: %zd posts from %ld of %zu pages written to %U\n", count, worked,
                                                 outcomes.size(), shown_text(output).get()));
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
        raise_reason(st.harvest_error, "cannot write %U: %U", shown_text(output.get()).get(),
                     shown_text(exc.get()).get());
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
    if (resumed.brought == 0 && PyUnicode_Compare(reason, st.round.page_not_available) == 0) {
        progress.interrupt_line();
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: %U is not available (%U): check the address, and that the account may see the page\n",
            shown_text(page_url.get()).get(), reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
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
                                                    resumed.added, count, shown_text(output.get()).get(), reason));
    } else {
        summary = Ref::checked(
            PyUnicode_FromFormat("done: %zd posts written to %U (%U)", count, shown_text(output.get()).get(), reason));
    }
    progress.done(utf8_text(summary.get()));
    return 0;
}

}  // namespace tarnwick::harvest
