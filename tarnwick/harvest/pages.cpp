// Pages in worker threads, each with a browser of its own for its pages. The workers are Python threads: every step of a
// harvest is a call into Selenium, which lets the GIL go while it waits on its
// browser, so one process drives K browsers at once. The main thread only
// waits, so that it is the one a signal interrupts; it then closes every
// browser, which ends each worker at its next call into its browser.
#include "harvest/pages.h"

#include "core/errors.h"
#include "harvest/driver.h"
#include "harvest/partial.h"
#include "harvest/session.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace tarnwick::harvest {
namespace {

constexpr std::chrono::milliseconds kLookEvery{50};  // how often the main thread looks at its workers
constexpr const char* kPoolCapsule = "tarnwick.harvest.pool";
constexpr int kInterrupted = 128 + 2;

using Clock = std::chrono::steady_clock;

// str(value) as UTF-8, or "" when even that fails.
std::string text_of(PyObject* value) {
    std::string text;
    swallow_exception([&] { text = utf8_text(value); });
    return text;
}

// What a page's line says of its posts' comments: those gathered for it, and
// those another page's line counts (a post two pages give is opened once).
std::string about_comments(const CommentRun& comments) {
    std::string text = comments.posts ? ", " + comments.summary() : std::string();
    if (comments.elsewhere)
        text += (comments.posts ? "; comments of " : ", comments of ") + std::to_string(comments.elsewhere) +
                (comments.elsewhere == 1 ? " post" : " posts") + " on another page's line";
    return text;
}

// The last line of a page on the board: posts, why it stopped, time.
std::string summary(const PageOutcome& page) {
    char time_part[32];
    std::snprintf(time_part, sizeof time_part, ", %.0f s", page.seconds);
    switch (page.status) {
        case 0:
            return std::to_string(PyList_GET_SIZE(page.records.get())) + " posts (" + text_of(page.reason.get()) +
                   ")" + about_comments(page.comments) + time_part;
        case 4:
            return "no post found (" + text_of(page.reason.get()) + ")" + time_part;
        case 3:
            return "not signed in: " + page.message + time_part;
        default:
            return "failed: " + page.message + time_part;
    }
}

class Pool {
public:
    Pool(State& st, PyObject* module, PyObject* page_urls, std::size_t workers, const HarvestLimits& limits,
         const RunOptions& run, Board& board, const CommentPlan& comments)
        : st_(st), module_(module), limits_(limits), run_(run), board_(board), comments_(comments),
          browsers_(workers) {
        const Py_ssize_t n = PyList_GET_SIZE(page_urls);
        outcomes_.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) outcomes_[static_cast<std::size_t>(i)].url = Ref::borrow(PyList_GET_ITEM(page_urls, i));
    }

    // A worker: pages one after another in its browser until none is left,
    // then the browser closed. The last thing a worker does with the pool is
    // to count itself out.
    void work() {
        struct CountedOut {
            long& running;
            ~CountedOut() { --running; }
        } counted{running_};
        const std::size_t w = started_++;
        while (!cancelled_ && next_ < outcomes_.size()) run_page(next_++, w);
        retire(w);
    }

    // A worker about to start; forget() when it could not be.
    void enter() { ++running_; }
    void forget() { --running_; }
    long running() const { return running_; }

    // Stops handing out pages and closes every browser now running.
    void cancel() {
        cancelled_ = true;
        for (std::size_t w = 0; w < browsers_.size(); ++w) retire(w);
    }

    std::size_t size() const { return outcomes_.size(); }
    std::vector<PageOutcome> take() { return std::move(outcomes_); }

private:
    // A worker's browser and how many pages it has opened.
    struct Browser {
        Ref driver;
        long pages = 0;
    };

    void run_page(std::size_t i, std::size_t w) {
        PageOutcome& page = outcomes_[i];
        const int slot = board_.open(text_of(page.url.get()));
        Progress progress(board_, slot);
        const auto start = Clock::now();
        try {
            harvest(i, w, progress);
        } catch (const PyErrorSet&) {
            fail(page);
        }
        page.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (cancelled_) {
            page.status = kInterrupted;
            return;
        }
        board_.finish(slot, summary(page), page.status != 0);
    }

    // scrape_page in the worker's browser, which cancel() can close while it
    // runs; a page whose harvest an earlier run ended needs none unless its
    // posts' comments do.
    void harvest(std::size_t i, std::size_t w, Progress& progress) {
        PageOutcome& page = outcomes_[i];
        const CommentPlan plan{comments_.limits, &page.comments, comments_.kept, comments_.taken};
        if (limits_.partial) {
            if (Ref reason = limits_.partial->ended(page.url.get())) {
                Ref outcome = ended_harvest(st_, page.url.get(), reason.get(), limits_);
                if (!comments_need_browser(st_, page.url.get(), outcome.get(), limits_, plan)) {
                    gather_outcome_comments(st_, module_, nullptr, page.url.get(), outcome.get(), limits_, progress,
                                            plan);
                    settle(page, outcome.get());
                    return;
                }
            }
        }
        Ref driver = browser_for(w, progress);
        if (!driver) {  // cancel() ran while the browser started
            page.status = kInterrupted;
            return;
        }
        Ref outcome;
        try {
            outcome = harvest_page(st_, module_, driver.get(), page.url.get(), limits_, run_, progress);
            gather_outcome_comments(st_, module_, driver.get(), page.url.get(), outcome.get(), limits_, progress, plan);
        } catch (const PyErrorSet&) {
            retire(w);  // whatever failed, the next page gets a new browser
            throw;
        }
        if (++browsers_[w].pages >= run_.pages_per_browser) retire(w);
        settle(page, outcome.get());
    }

    // A page's (records, reason).
    static void settle(PageOutcome& page, PyObject* outcome) {
        page.records = Ref::borrow(PyTuple_GET_ITEM(outcome, 0));
        page.reason = Ref::borrow(PyTuple_GET_ITEM(outcome, 1));
        page.status = PyList_GET_SIZE(page.records.get()) > 0 ? 0 : 4;
    }

    // The worker's browser on a blank page, or a new one with the saved
    // session; empty when cancel() ran meanwhile. A browser that cannot open
    // the blank page (it died between pages) is replaced, not blamed on the page.
    Ref browser_for(std::size_t w, Progress& progress) {
        if (Ref driver = Ref::borrow(browsers_[w].driver.get())) {
            if (swallow_exception([&] { open_blank_page(st_, driver.get()); })) return driver;
            retire(w);
        }
        progress.step("starting the browser");
        Ref driver = build_driver(st_, module_, run_.chrome_args, run_.proxy, run_.remote, run_.light);
        if (cancelled_) {
            quit_driver(st_, driver.get());
            return {};
        }
        browsers_[w] = Browser{Ref::borrow(driver.get()), 0};
        if (run_.session != Py_None) {
            try {
                apply_session(st_, module_, driver.get(), run_.session);
            } catch (const PyErrorSet&) {
                retire(w);
                throw;
            }
        }
        return driver;
    }

    // Closes the worker's browser, if it has one.
    void retire(std::size_t w) {
        Ref driver = std::move(browsers_[w].driver);
        browsers_[w].pages = 0;
        if (driver) quit_driver(st_, driver.get());
    }

    // The page's error, told as the command tells it for a single page.
    void fail(PageOutcome& page) {
        Ref exc = take_error();
        page.status = 1;
        if (PyErr_GivenExceptionMatches(exc.get(), st_.not_signed_in)) {
            page.status = 3;
            page.message = first_line(exc.get());
        } else if (PyErr_GivenExceptionMatches(exc.get(), st_.harvest_error)) {
            page.message = first_line(exc.get());
        } else {
            Ref name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
            if (!name) clear_only(PyExc_Exception);
            const std::string line = first_line(exc.get());
            page.message = (name ? text_of(name.get()) : std::string("error")) + (line.empty() ? "" : ": " + line);
        }
    }

    State& st_;
    PyObject* module_;
    const HarvestLimits& limits_;
    const RunOptions& run_;
    Board& board_;
    const CommentPlan& comments_;  // its run unused: each page keeps its own
    std::vector<PageOutcome> outcomes_;
    std::vector<Browser> browsers_;  // one a worker, by the order the workers started
    std::size_t next_ = 0;
    std::size_t started_ = 0;
    bool cancelled_ = false;
    long running_ = 0;  // workers that have not yet counted themselves out
};

PyObject* pool_work(PyObject* capsule, PyObject*) noexcept {
    auto* pool = static_cast<Pool*>(PyCapsule_GetPointer(capsule, kPoolCapsule));
    if (!pool) return nullptr;
    return trampoline([&] {
        pool->work();
        return Ref::borrow(Py_None);
    });
}

PyMethodDef pool_work_def = {"harvest_pages_worker", pool_work, METH_NOARGS, nullptr};

// Waits until every worker has counted itself out, looking up every so often
// with the GIL let go; a signal is raised here, in the main thread. (Not
// Thread.join: a join that an exception interrupts can mark a running
// thread as ended, and the pool lives on the caller's stack.)
void wait_for(const Pool& pool) {
    while (pool.running() > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(kLookEvery);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) throw_error_set();
    }
}

// Sets st.workers while the workers run, and clears it however the run ends.
class WorkersRunning {
public:
    explicit WorkersRunning(State& st) : st_(st) { st_.workers = true; }
    ~WorkersRunning() { st_.workers = false; }
    WorkersRunning(const WorkersRunning&) = delete;
    WorkersRunning& operator=(const WorkersRunning&) = delete;

private:
    State& st_;
};

}  // namespace

std::vector<PageOutcome> harvest_pages(State& st, PyObject* module, PyObject* page_urls, long workers,
                                       const HarvestLimits& limits, const RunOptions& run, Board& board,
                                       const CommentPlan& comments) {
    const std::size_t count =
        std::min(static_cast<std::size_t>(PyList_GET_SIZE(page_urls)), static_cast<std::size_t>(workers < 1 ? 1 : workers));
    Pool pool(st, module, page_urls, count, limits, run, board, comments);
    if (pool.size() == 0) return pool.take();
    Ref capsule = Ref::checked(PyCapsule_New(&pool, kPoolCapsule, nullptr));
    Ref target = Ref::checked(PyCFunction_NewEx(&pool_work_def, capsule.get(), nullptr));
    Ref threading = import_attr("threading");
    Ref thread_class = attr(threading.get(), "Thread");

    WorkersRunning running(st);
    try {
        for (std::size_t k = 0; k < count; ++k) {
            Ref name = Ref::checked(PyUnicode_FromFormat("tarnwick-worker-%zu", k + 1));
            Ref thread = call_kw(thread_class.get(), {}, {{"target", target.get()}, {"name", name.get()},
                                                          {"daemon", Py_True}});
            pool.enter();
            try {
                call_method(thread.get(), "start");
            } catch (const PyErrorSet&) {
                // Only a thread that could not be made never runs; one whose
                // start was interrupted (by a signal) still counts itself out.
                if (PyErr_ExceptionMatches(PyExc_RuntimeError)) pool.forget();
                throw;
            }
        }
        wait_for(pool);
    } catch (const PyErrorSet&) {
        {
            ErrorScope failing;
            pool.cancel();
            // The pool lives on this stack: no worker may outlive this call.
            // Later signals are only noted meanwhile (the handler has one).
            while (!swallow_all([&] { wait_for(pool); })) {
            }
        }
        throw;
    }
    return pool.take();
}

}  // namespace tarnwick::harvest
