// One post's comments: its page opened, its controls clicked one at a time.
// The comments themselves come only from the answers in the performance log.
#include "harvest/comments/gather.h"

#include "chrome/click.h"
#include "core/errors.h"
#include "harvest/capture.h"
#include "harvest/driver.h"
#include "harvest/session.h"
#include "harvest/timing.h"

#include <algorithm>

namespace tarnwick::harvest {
namespace {

constexpr long kClickLimit = 200;     // clicks on one post's page at most
constexpr long kIdleClicks = 2;       // clicks in a row that bring nothing new end a post
constexpr double kAnswerWait = 15.0;  // seconds an answer to a click may take
// Seconds between readings of the log while waiting: short at first, as an
// answer mostly comes within milliseconds of its click and a reading costs
// about as much, then doubled up to the longest.
constexpr double kFirstPoll = 0.002, kLongestPoll = 0.025;

// Picks the control to click and scrolls it into view, in one call: the
// first element with role="button" whose text begins "View more comments"
// (when arguments[0], more comments are wanted), else the first whose text
// reads "View 1 reply", "View N replies" or "View all N replies" (when
// arguments[1], replies are wanted) whose number is not in arguments[3]
// (controls done with) and, unless arguments[2] (new controls may be taken),
// is in arguments[4] (controls still wanted). Reply controls are numbered
// on the element itself, so that no element that may have left the page is
// ever handed back to it. Returns [element, is a reply control, number], or
// null when none is left.
constexpr const char* kPickControl = R"JS(
const [wantMore, wantReplies, takeNew, done, wanted] = arguments;
let pick = null;
for (const element of document.querySelectorAll('[role="button"]')) {
  const text = (element.innerText || element.textContent || "").trim();
  if (/^View more comments/.test(text)) {
    if (wantMore) { pick = [element, false, 0]; break; }
  } else if (wantReplies && !pick && /^View (all )?[0-9][0-9,.]* repl(y|ies)$/.test(text)) {
    if (element.__commentControl === undefined) {
      window.__commentControls = (window.__commentControls || 0) + 1;
      element.__commentControl = window.__commentControls;
    }
    const number = element.__commentControl;
    if (!done.includes(number) && (takeNew || wanted.includes(number))) pick = [element, true, number];
  }
}
if (pick) pick[0].scrollIntoView({block: "center"});
return pick;
)JS";

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The module's ActionChains, imported on first use when nobody bound one.
void bind_action_chains(State& st, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (check(PyDict_Contains(globals, st.click.ActionChains))) return;
    Ref fromlist = Ref::checked(Py_BuildValue("(s)", "ActionChains"));
    Ref chains = Ref::checked(
        PyImport_ImportModuleLevel("selenium.webdriver.common.action_chains", globals, nullptr, fromlist.get(), 0));
    Ref cls = getattr(chains.get(), st.click.ActionChains);
    check(PyDict_SetItem(globals, st.click.ActionChains, cls.get()));
}

// One click's figures, for the benchmark: the whole cycle from finding the
// control to the answer read, the browser's part of it (its commands, the
// rest before the click included), the decoding of the answer, and the waits
// for it.
struct ClickTimes {
    Span cycle, waits;
    ReadingTimes reading;
};

void note_click(State& st, const ClickTimes& t) {
    PyObject* dict = PyThreadState_GetDict();  // borrowed: each thread keeps its own
    if (!dict) return;
    Ref rows = dict_item(dict, st.comment.comment_stats_key);
    if (!rows) {
        rows = Ref::checked(PyList_New(0));
        check(PyDict_SetItem(dict, st.comment.comment_stats_key, rows.get()));
    }
    Ref row = Ref::checked(Py_BuildValue("(LLLLLLLn)", t.cycle.wall, t.cycle.cpu, t.reading.browser.wall,
                                         t.reading.browser.cpu, t.reading.decode.wall, t.reading.decode.cpu,
                                         t.waits.wall, t.reading.body_chars));
    check(PyList_Append(rows.get(), row.get()));
}

class PostPage {
public:
    PostPage(State& st, PyObject* module, PyObject* driver, const CommentLimits& limits)
        : st_(st), module_(module), driver_(driver), limits_(limits), capture_(st, module, driver), book_(st),
          owners_(Ref::checked(PyDict_New())) {}

    // Reads what the page's document brought; false when it brought nothing
    // (a page that is not a post's, or not available).
    bool read_document() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (read(false) > 0) return true;
            sleep_for(st_, module_, 0.2);
        }
        return read(true) > 0;
    }

    // Clicks controls until a stop rule holds; returns the reason. Each
    // click's figures go to the thread's comment stats.
    const char* click_through(long& clicks) {
        bind_action_chains(st_, module_);
        long idle = 0;
        while (true) {
            if (PyErr_CheckSignals() < 0) throw_error_set();
            ClickTimes times;
            {
                Timed whole(times.cycle);
                // Past the comments wanted, with no reply wanted, no control can be: no need to look.
                if (enough() && limits_.replies == 0) return "limit reached";
                bool reply = false;
                Ref number;
                Ref control = next_control(reply, number, times);
                if (!control) return enough() ? "limit reached" : "no control left";
                if (idle >= kIdleClicks) return "two clicks brought nothing new";
                if (clicks >= kClickLimit) return "200 clicks";
                {
                    Timed timed(times.reading.browser);
                    chrome::human_click(module_, st_.click, driver_, control.get());
                }
                ++clicks;
                const CommentNews news = await_answer(times);
                idle = news.added ? 0 : idle + 1;
                if (reply) note_owner(number.get(), news);
            }
            note_click(st_, times);
        }
    }

    Ref records(PyObject* post_id) const { return book_.records(post_id, limits_); }

private:
    bool enough() const { return limits_.comments != CommentLimits::all && book_.comments() >= limits_.comments; }

    // Reads the log once: the comments of the bodies now loaded go into the
    // book. Returns the entries read.
    Py_ssize_t read(bool last, CommentNews* news = nullptr, ReadingTimes* into = nullptr) {
        ReadingTimes own;
        ReadingTimes& times = into ? *into : own;
        Ref batch = capture_.read(last, times);
        const Py_ssize_t entries = PyList_GET_SIZE(batch.get());
        if (entries == 0) return 0;
        CommentNews got = book_.add(batch.get());
        if (news) {
            news->added += got.added;
            if (!news->parent && got.parent) {
                news->parent = std::move(got.parent);
                news->replies = got.replies;
            }
        }
        return entries;
    }

    // Waits for the answer to a click (an answer read, or kAnswerWait passed).
    CommentNews await_answer(ClickTimes& times) {
        CommentNews news;
        const double deadline = now_seconds() + kAnswerWait;
        for (double poll = kFirstPoll;; poll = std::min(2 * poll, kLongestPoll)) {
            if (read(false, &news, &times.reading) > 0) return news;
            if (now_seconds() > deadline) return news;
            Timed timed(times.waits);
            sleep_for(st_, module_, poll);
        }
    }

    // The control to click next, scrolled into view: "View more comments"
    // while comments are wanted; else the first reply control that is new
    // (while no control has led past the kept comments) or that belongs to a
    // kept comment still short of replies.
    Ref next_control(bool& reply, Ref& number, ClickTimes& times) {
        Ref done = Ref::checked(PyList_New(0)), wanted = Ref::checked(PyList_New(0));
        Py_ssize_t pos = 0;
        PyObject *control, *owner;
        while (PyDict_Next(owners_.get(), &pos, &control, &owner)) {
            const bool wants = owner != Py_None && book_.among_first(owner, limits_.comments) &&
                               book_.wants_replies(owner, limits_.replies);
            check(PyList_Append(wants ? wanted.get() : done.get(), control));
        }
        Ref script = Ref::checked(PyUnicode_FromString(kPickControl));
        PyObject* args[] = {driver_, script.get(), enough() ? Py_False : Py_True,
                            limits_.replies != 0 ? Py_True : Py_False, past_kept_ ? Py_False : Py_True, done.get(),
                            wanted.get()};
        Ref picked;
        {
            Timed timed(times.reading.browser);
            picked = Ref::checked(PyObject_VectorcallMethod(st_.chrome.execute_script, args,
                                                            7, nullptr));
        }
        if (picked.get() == Py_None) return {};
        Ref element = Ref::checked(PySequence_GetItem(picked.get(), 0));
        Ref is_reply = Ref::checked(PySequence_GetItem(picked.get(), 1));
        number = Ref::checked(PySequence_GetItem(picked.get(), 2));
        reply = is_reply.get() == Py_True;
        return element;
    }

    // Ties a reply control to the comment whose replies its click brought.
    // Controls come in the site's order: once one belongs to a comment past
    // the kept ones, so do all that follow it.
    void note_owner(PyObject* control, const CommentNews& news) {
        PyObject* owner = news.parent ? news.parent.get() : Py_None;
        check(PyDict_SetItem(owners_.get(), control, owner));
        if (news.parent && !book_.among_first(news.parent.get(), limits_.comments)) past_kept_ = true;
    }

    State& st_;
    PyObject* module_;
    PyObject* driver_;
    const CommentLimits& limits_;
    LogCapture capture_;
    CommentBook book_;
    Ref owners_;  // a reply control's number -> the site id of its comment (None: it brought no reply)
    bool past_kept_ = false;
};

}  // namespace

Ref take_comment_stats(State& st) {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    Ref rows = dict ? dict_item(dict, st.comment.comment_stats_key) : Ref();
    if (!rows) return Ref::checked(PyList_New(0));
    check(PyDict_DelItem(dict, st.comment.comment_stats_key));
    return rows;
}

PostComments gather_comments(State& st, PyObject* module, PyObject* driver, PyObject* post_url, PyObject* post_id,
                             const CommentLimits& limits) {
    PostComments out;
    out.records = Ref::checked(PyList_New(0));
    try {
        Ref scraper = make_scraper(st, driver, Py_None, Py_None);
        drain_log(st, driver);
        open_page(st, scraper.get(), post_url);
        PostPage page(st, module, driver, limits);
        if (!page.read_document()) {
            // Only a page without the post's data is looked at for why.
            out.reason = site_state(st, driver) == SiteState::signed_in ? "the post's page is not available"
                                                                         : "the site showed its sign-in form";
            return out;
        }
        out.reason = page.click_through(out.clicks);
        out.records = page.records(post_id);
        out.gathered = true;
    } catch (const PyErrorSet&) {
        // A fault of the page or the browser costs this post's comments only.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref exc = take_error();
        out.reason = first_line(exc.get());
        if (out.reason.empty()) out.reason = Py_TYPE(exc.get())->tp_name;
        out.gathered = false;
    }
    return out;
}

}  // namespace tarnwick::harvest
