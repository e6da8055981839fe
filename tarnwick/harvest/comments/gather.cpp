// One post's comments: its page opened, its controls clicked one at a time.
// The comments themselves come only from the answers in the performance log.
#include "harvest/comments/gather.h"

#include "chrome/click.h"
#include "harvest/capture.h"
#include "harvest/driver.h"
#include "harvest/session.h"
#include "harvest/timing.h"

namespace tarnwick::harvest {
namespace {

constexpr long kClickLimit = 200;     // clicks on one post's page at most
constexpr long kIdleClicks = 2;       // clicks in a row that bring nothing new end a post
constexpr double kAnswerWait = 15.0;  // seconds an answer to a click may take
constexpr double kPoll = 0.1;         // seconds between readings of the log while waiting

// The comment controls of the page, in document order: [element, is a reply
// control] for each element with role="button" whose text begins "View more
// comments" or reads "View 1 reply", "View N replies" or "View all N replies".
constexpr const char* kFindControls = R"JS(
const found = [];
for (const element of document.querySelectorAll('[role="button"]')) {
  const text = (element.innerText || element.textContent || "").trim();
  if (/^View more comments/.test(text)) found.push([element, false]);
  else if (/^View (all )?[0-9][0-9,.]* repl(y|ies)$/.test(text)) found.push([element, true]);
}
return found;
)JS";

constexpr const char* kScrollIntoView = "arguments[0].scrollIntoView({block: 'center'});";

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The module's ActionChains, imported on first use when nobody bound one.
void bind_action_chains(State& st, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (PyDict_Contains(globals, st.click.ActionChains) == 1) return;
    Ref fromlist = Ref::checked(Py_BuildValue("(s)", "ActionChains"));
    Ref chains = Ref::checked(
        PyImport_ImportModuleLevel("selenium.webdriver.common.action_chains", globals, nullptr, fromlist.get(), 0));
    Ref cls = getattr(chains.get(), st.click.ActionChains);
    check(PyDict_SetItem(globals, st.click.ActionChains, cls.get()));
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

    // Clicks controls until a stop rule holds; returns the reason.
    const char* click_through(long& clicks) {
        bind_action_chains(st_, module_);
        long idle = 0;
        while (true) {
            if (PyErr_CheckSignals() < 0) throw_error_set();
            bool reply = false;
            Ref control = next_control(reply);
            if (!control) return enough() ? "limit reached" : "no control left";
            if (idle >= kIdleClicks) return "two clicks brought nothing new";
            if (clicks >= kClickLimit) return "200 clicks";
            call_method(driver_, st_.n.execute_script,
                        {Ref::checked(PyUnicode_FromString(kScrollIntoView)).get(), control.get()});
            chrome::human_click(module_, st_.click, driver_, control.get());
            ++clicks;
            const CommentNews news = await_answer();
            idle = news.added ? 0 : idle + 1;
            if (reply) note_owner(control.get(), news);
        }
    }

    Ref records(PyObject* post_id) const { return book_.records(post_id, limits_); }

private:
    bool enough() const { return limits_.comments != CommentLimits::all && book_.comments() >= limits_.comments; }

    // Reads the log once: the comments of the bodies now loaded go into the
    // book. Returns the entries read.
    Py_ssize_t read(bool last, CommentNews* news = nullptr) {
        ReadingTimes times;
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
    CommentNews await_answer() {
        CommentNews news;
        const double deadline = now_seconds() + kAnswerWait;
        while (true) {
            if (read(false, &news) > 0) return news;
            if (now_seconds() > deadline) return news;
            sleep_for(st_, module_, kPoll);
        }
    }

    // The control to click next: "View more comments" while comments are
    // wanted; else the first reply control that is new, or that belongs to a
    // kept comment still short of replies.
    Ref next_control(bool& reply) {
        Ref found = call_method(driver_, st_.n.execute_script, {Ref::checked(PyUnicode_FromString(kFindControls)).get()});
        Ref controls = Ref::checked(PySequence_Fast(found.get(), "the page's controls must be a list"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(controls.get());
        Ref chosen;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PySequence_Fast_GET_ITEM(controls.get(), i);
            Ref element = Ref::checked(PySequence_GetItem(pair, 0));
            Ref is_reply = Ref::checked(PySequence_GetItem(pair, 1));
            if (is_reply.get() != Py_True) {
                if (!enough()) {
                    reply = false;
                    return element;
                }
                continue;
            }
            if (limits_.replies == 0 || chosen) continue;
            Ref owner = dict_item(owners_.get(), element.get());
            if (!owner) {
                // A control not clicked yet: its comment is known once it answers.
                if (!past_kept_) chosen = std::move(element);
                continue;
            }
            if (owner.get() != Py_None && book_.among_first(owner.get(), limits_.comments) &&
                book_.wants_replies(owner.get(), limits_.replies))
                chosen = std::move(element);
        }
        reply = true;
        return chosen;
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
    Ref owners_;  // reply control -> the site id of its comment (None: it brought no reply)
    bool past_kept_ = false;
};

}  // namespace

PostComments gather_comments(State& st, PyObject* module, PyObject* driver, PyObject* post_url, PyObject* post_id,
                             const CommentLimits& limits) {
    PostComments out;
    out.records = Ref::checked(PyList_New(0));
    try {
        Ref scraper = make_scraper(st, driver, Py_None, Py_None);
        drain_log(st, driver);
        open_page(st, scraper.get(), post_url);
        if (site_state(st, driver) != SiteState::signed_in) {
            out.reason = "the site showed its sign-in form";
            return out;
        }
        PostPage page(st, module, driver, limits);
        if (!page.read_document()) {
            out.reason = "the post's page is not available";
            return out;
        }
        out.reason = page.click_through(out.clicks);
        out.records = page.records(post_id);
        out.gathered = true;
    } catch (const PyErrorSet&) {
        // A fault of the page or the browser costs this post's comments only.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        out.reason = first_line(exc.get());
        if (out.reason.empty()) out.reason = Py_TYPE(exc.get())->tp_name;
        out.gathered = false;
    }
    return out;
}

}  // namespace tarnwick::harvest
