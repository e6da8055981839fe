// The scrape subcommand: one page (resumable) or several, written once. While
// the harvest runs, what it finds is kept in OUTPUT.part; the output itself
// is only ever written whole.
#include "harvest/scrape.h"

#include "core/errors.h"
#include "harvest/comments/posts.h"
#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/pages.h"
#include "harvest/parser.h"
#include "harvest/partial.h"
#include "harvest/resume.h"
#include "harvest/store/run.h"

#include <optional>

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

// "cannot write OUTPUT: why", for an OSError now set.
[[noreturn]] void cannot_write(State& st, PyObject* output) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw_error_set();
    Ref exc = take_error();
    raise_reason(st.harvest_error, "cannot write %U: %U", shown_text(output).get(), shown_text(exc.get()).get());
}

// Whatever would keep an output from being written is found now, before an
// hour of scrolling, not after it. Returns whether partial results can be
// kept beside it.
bool check_output_file(State& st, PyObject* path) {
    try {
        return check_output(path);
    } catch (const PyErrorSet&) {
        cannot_write(st, path);
    }
}

// The posts or comments, written whole. What fails here now (the disk full,
// the folder gone) is told in one line, and they wait in the partial results.
void write_file(State& st, PyObject* module, PyObject* records, Format format, PyObject* output,
                RecordKind kind = RecordKind::post) {
    try {
        write_records(st, module, records, format, output, kind);
    } catch (const PyErrorSet&) {
        cannot_write(st, output);
    }
}

// Where the posts' comments go, if they are asked for.
struct CommentOutput {
    CommentLimits limits{0, 0};
    Ref path;   // the comments' file
    Ref known;  // its earlier records, when resuming (else empty)
    CommentRun run;
    KeptComments kept;  // COMMENTS_OUTPUT.part, when the comments' file is a file
    Ref taken;          // with several pages: the posts whose comments a page took on

    bool wanted() const { return limits.comments != 0; }
    CommentPlan plan() { return CommentPlan{limits, &run, kept ? &kept : nullptr, taken.get()}; }

    // The comments, after the posts: written in the output's format (with an
    // earlier file's comments when resuming), unless they only went to the
    // store; the summary's part about them.
    std::string write(State& st, PyObject* module, Format format, PyObject* posts, StoreRun* store) {
        if (!path) return "; comments: " + run.summary() + " stored in " + utf8_text(store->shown());
        Ref records = in_posts_order(st, run.records.get(), posts);
        // Each comment once, however often its post's page was read.
        Ref none = Ref::checked(PyList_New(0));
        records = union_by_comment_id(st, none.get(), records.get());
        const Py_ssize_t fresh = PyList_GET_SIZE(records.get());
        if (known) records = union_by_comment_id(st, records.get(), known.get());
        write_file(st, module, records.get(), format, path.get(), RecordKind::comment);
        return "; comments: " + run.summary(fresh) + (store ? " stored, and" : "") + " written to " +
               utf8_text(path.get());
    }
};

// Where the posts went: "written to FILE", "stored in STORE", or both.
Ref destination(PyObject* output, StoreRun* store) {
    if (output && store)
        return Ref::checked(
            PyUnicode_FromFormat("written to %U and stored in %U", shown_text(output).get(), store->shown()));
    if (store) return Ref::checked(PyUnicode_FromFormat("stored in %U", store->shown()));
    return Ref::checked(PyUnicode_FromFormat("written to %U", shown_text(output).get()));
}

// Several pages: their posts together, each once, newest first, written once
// every page has ended; the exit status is the highest of the pages'. The partial
// results stay while a page failed, so that a run of the same command
// harvests only the pages that did not end.
int scrape_several(State& st, PyObject* module, PyObject* args, PyObject* pages, const HarvestLimits& limits,
                   const RunOptions& run, Format format, PyObject* output, CommentOutput& comments, StoreRun* store,
                   PartialResults& partial) {
    const bool quiet = flag_attr(args, "quiet");
    Board board(quiet);
    partial.open();
    comments.taken = Ref::checked(PySet_New(nullptr));
    std::vector<PageOutcome> outcomes =
        harvest_pages(st, module, pages, int_attr(args, "workers"), limits, run, board, comments.plan());
    Ref records = Ref::checked(PyList_New(0));
    Ref seen = Ref::checked(PySet_New(nullptr));
    Ref worked_pages = Ref::checked(PyList_New(0));
    int status = 0;
    long worked = 0;
    bool all_ended = true;
    for (const PageOutcome& page : outcomes) {
        if (page.status > status) status = page.status;
        all_ended = all_ended && (page.status == 0 || page.status == 4);
        if (page.status != 0) continue;
        ++worked;
        check(PyList_Append(worked_pages.get(), page.url.get()));
        add_new_posts(st, records.get(), page.records.get(), seen.get());
        comments.run.add(page.comments);
    }
    // A failed page's readings stay in the store: its output is the partial results.
    if (store) store->keep_only(worked_pages.get(), records.get());
    const Py_ssize_t count = PyList_GET_SIZE(records.get());
    if (count == 0) {
        write_stderr("tarnwick: no page gave posts; nothing written\n");
    } else {
        sort_newest_first(st, records.get());
        if (output) write_file(st, module, records.get(), format, output);
        const std::string about_comments =
            comments.wanted() ? comments.write(st, module, format, records.get(), store) : "";
        if (!quiet) {
            Ref where = destination(output, store);
            Ref line = Ref::checked(PyUnicode_FromFormat("done: %zd posts from %ld of %zu pages %U", count, worked,
                                                         outcomes.size(), where.get()));
            write_stderr(utf8_text(line.get()) + about_comments + "\n");
        }
    }
    if (all_ended) {
        partial.finish();
        comments.kept.finish();
        return status;
    }
    partial.leave();
    comments.kept.leave();
    const std::string kept = KeptNote::of(partial, &comments.kept).text();
    if (!kept.empty()) write_stderr("tarnwick: " + kept + "\n");
    return status;
}

int scrape_pages(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, StoreRun* store,
                 HarvestLimits& limits, PyObject* pages, PyObject* output, CommentOutput& comments,
                 PartialResults& partial);

}  // namespace

int scrape_command(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, KeptNote& kept) {
    HarvestLimits limits;
    limits.posts = int_attr(args, "posts");
    limits.max_scrolls = int_attr(args, "max_scrolls");
    Ref pages = attr(args, "pages_to_harvest");
    Ref since, until;
    limits.since = bound_attr(args, "since", since);
    limits.until = bound_attr(args, "until", until);
    Ref format_name = attr(args, "format");
    Ref output = attr(args, "output");
    Ref db = attr(args, "db");
    // With a store alone, no file is written (nor a comments file, unless named).
    if (output.get() == Py_None && db.get() == Py_None) output = default_output(format_name.get());
    const bool keeps_partial = output.get() != Py_None && check_output_file(st, output.get());
    CommentOutput comments;
    {
        Ref asked = attr(args, "comments");
        Ref replies = attr(args, "replies");
        comments.limits = CommentLimits{comment_limit(st, asked.get(), "--comments"),
                                        comment_limit(st, replies.get(), "--replies")};
    }
    if (comments.wanted()) {
        comments.path = attr(args, "comments_output");
        if (comments.path.get() == Py_None)
            comments.path = output.get() == Py_None ? Ref() : default_comments_output(output.get());
    }
    const bool keeps_comments = comments.path && check_output_file(st, comments.path.get());
    // The store is opened, and the run begun in it, before any browser starts.
    std::optional<StoreRun> store;
    Ref refresh;
    if (db.get() != Py_None) {
        store.emplace(st, module, db.get(), pages.get(), args);
        limits.sink = &*store;
        Ref days = attr(args, "refresh");
        if (days.get() != Py_None) limits.refresh = (refresh = refresh_bound(int_attr(args, "refresh"))).get();
    }
    PyObject* file = output.get() == Py_None ? nullptr : output.get();
    // The posts and comments an interrupted run kept are read, and a file not ours refused, before any browser starts.
    PartialResults partial = keeps_partial ? PartialResults(st, module, file, pages.get()) : PartialResults();
    if (partial) limits.partial = &partial;
    if (keeps_comments) comments.kept = KeptComments(st, module, comments.path.get());
    int status;
    try {
        comments.kept.open();
        status = scrape_pages(st, module, args, run, progress, store ? &*store : nullptr, limits, pages.get(), file,
                              comments, partial);
        comments.kept.leave();
    } catch (const PyErrorSet&) {
        {
            ErrorScope failing;  // the run's own failure stays the one told; the note says what was kept
            swallow_matching(PyExc_OSError, [&] { partial.leave(); });
            swallow_matching(PyExc_OSError, [&] { comments.kept.leave(); });
            kept = KeptNote::of(partial, &comments.kept);
        }
        if (store) store->end_on_error();
        throw;
    }
    if (store) store->end(status);
    return status;
}

namespace {

int scrape_pages(State& st, PyObject* module, PyObject* args, RunOptions& run, Progress& progress, StoreRun* store,
                 HarvestLimits& limits, PyObject* pages, PyObject* output, CommentOutput& comments,
                 PartialResults& partial) {
    const Format format = parse_format(attr(args, "format").get());
    if (PyList_GET_SIZE(pages) != 1)
        return scrape_several(st, module, args, pages, limits, run, format, output, comments, store, partial);
    Ref page_url = Ref::borrow(PyList_GET_ITEM(pages, 0));
    // The earlier file is read, and refused, before any browser starts.
    Ref known;
    if (flag_attr(args, "resume")) {
        known = read_known(st, output, format);
        if (!known) known = Ref::checked(PyList_New(0));
        limits.known = known.get();
        if (comments.wanted() && PyUnicode_CompareWithASCIIString(comments.path.get(), "-") != 0)
            comments.known = read_known(st, comments.path.get(), format);
    }

    // The posts the store holds as the run begins, to tell the new ones afterwards.
    Ref stored = store ? store->known_ids(page_url.get()) : Ref();
    Ref outcome;
    Ref ended = partial.ended(page_url.get());
    if (ended) outcome = ended_harvest(st, page_url.get(), ended.get(), limits);
    const CommentPlan plan = comments.plan();
    if (ended && !comments_need_browser(st, page_url.get(), outcome.get(), limits, plan)) {
        // Only the output was left to write, with the comments kept.
        gather_outcome_comments(st, module, nullptr, page_url.get(), outcome.get(), limits, progress, plan);
    } else {
        partial.open();
        outcome = scrape_page(st, module, page_url.get(), limits, run, progress, plan);
    }
    PyObject* records = PyTuple_GET_ITEM(outcome.get(), 0);
    PyObject* reason = PyTuple_GET_ITEM(outcome.get(), 1);
    if (store) store->keep_only(pages, records);
    const Py_ssize_t count = PyList_GET_SIZE(records);
    const ResumeCounts resumed = known    ? count_resumed(st, records, known.get())
                                 : stored ? count_new(st, records, stored.get())
                                          : ResumeCounts{count, count};
    if (resumed.brought == 0 && PyUnicode_Compare(reason, st.round.page_not_available) == 0) {
        progress.interrupt_line();
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: %U is not available (%U): check the address, and that the account may see the page\n",
            shown_text(page_url.get()).get(), reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
    if (resumed.brought == 0) {
        partial.finish();
        progress.interrupt_line();
        const char* where = limits.since || limits.until ? " in the date window" : "";
        Ref line = Ref::checked(PyUnicode_FromFormat(
            "tarnwick: signed in and the page opened, but no post was found%s (%U)\n", where, reason));
        write_stderr(utf8_text(line.get()));
        return 4;
    }
    if (output) {
        progress.step("writing");
        write_file(st, module, records, format, output);
    }
    const std::string about_comments = comments.wanted() ? comments.write(st, module, format, records, store) : "";
    partial.finish();
    comments.kept.finish();
    Ref where = destination(output, store);
    Ref summary;
    if (known || stored) {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd new posts, %zd posts %U (%U)", resumed.added, count,
                                                    where.get(), reason));
    } else {
        summary = Ref::checked(PyUnicode_FromFormat("done: %zd posts %U (%U)", count, where.get(), reason));
    }
    progress.done(utf8_text(summary.get()) + about_comments);
    return 0;
}

}  // namespace

}  // namespace tarnwick::harvest
