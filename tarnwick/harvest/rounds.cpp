// Rounds: scroll, pause, and every few rounds read what the page fetched,
// until a stop rule holds.
#include "harvest/rounds.h"

#include "harvest/partial.h"
#include "harvest/resume.h"
#include "posts/parser.h"

namespace tarnwick::harvest {
namespace {

constexpr long kCaptureEvery = 2;    // rounds between two readings of the log
constexpr long kIdleRounds = 6;      // rounds without a new story that end the timeline
constexpr long kPassedRounds = 2;    // readings of only old (or only known) posts that end the harvest
constexpr double kPauseAfterScroll = 1.5;

// One harvest's readings of the log: capture, parse, merge, timed.
struct Readings {
    Readings(State& st, PyObject* module, PyObject* scraper, PyObject* page_url, const HarvestLimits& limits)
        : st(st), page_url(page_url), sink(limits.sink), partial(limits.partial),
          driver(getattr(scraper, st.n.driver)), capture(st, module, driver.get()), merger(st, limits, page_url),
          parser(st.posts) {
        if (partial) merger.seed(partial->found(page_url).get());
        st.posts.import_modules();
    }

    // Reads the log, fetches the bodies now loaded (all still pending when
    // `last`), parses them and keeps the posts not seen before; those go to
    // the sink and the partial results.
    Tally take(bool last) {
        ReadingTimes t;
        Tally tally;
        {
            Timed timed(t.total);
            Ref batch = capture.read(last, t);
            if (PyList_GET_SIZE(batch.get()) > 0) {
                Ref parsed;
                {
                    Timed parsing(t.parse);
                    parsed = parse(batch.get());
                }
                Ref fresh = sink || partial ? Ref::checked(PyList_New(0)) : Ref();
                tally = merger.merge(parsed.get(), fresh.get());
                if (sink && PyList_GET_SIZE(fresh.get()) > 0) sink->reading(page_url, fresh.get());
                if (partial) partial->keep(page_url, fresh.get());
            }
        }
        times.add(t, tally.brought);
        return tally;
    }

    // The records of a batch of responses, newest first, as the class's
    // parse_graphql_manually gives them for the same responses.
    Ref parse(PyObject* batch) {
        Ref records = Ref::checked(PyList_New(0));
        SignalCheck signals;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
            Ref documents = Ref::borrow(PyList_GET_ITEM(batch, i));
            // A document that cannot be read costs only the rest of its response.
            swallow_exception([&] { posts::read_documents(parser, documents.get(), records.get(), signals); });
        }
        if (PyList_GET_SIZE(records.get()) > 0) sort_newest_first(st, records.get());
        return records;
    }

    State& st;
    PyObject* page_url;
    ReadingSink* sink;
    PartialResults* partial;
    Ref driver;
    LogCapture capture;
    Merger merger;
    posts::Parser parser;  // the parser's own readers: no instance of the class to honour
    HarvestTimes times;
};

// The records inside the window, newest first, with at most limits.posts
// not known; with known records, their union with those.
Ref chosen(State& st, const Merger& merger, const HarvestLimits& limits, long& taken) {
    Ref records = merger.select(taken);
    if (limits.known) records = union_newest_first(st, records.get(), limits.known);
    return records;
}

// Whether the page's text holds the site's "content isn't available" notice.
constexpr char kUnavailableScript[] =
    "return /(content|page) isn['\u2019]t available/i.test(document.body ? document.body.innerText : '')";

// Whether the page opened is the site's answer for a page that does not exist
// or that the account may not see: the document's 404 or 410, or, when its
// first reading held no post, the site's "content isn't available" notice
// (the site also sends that page with 200).
bool page_not_available(State& st, Readings& readings, const Tally& first) {
    const long status = readings.capture.document_status();
    if (status == 404 || status == 410) return true;
    if (first.brought > 0) return false;
    Ref shown = call_method(readings.driver.get(), st.chrome.execute_script, text(kUnavailableScript).get());
    return check(PyObject_IsTrue(shown.get())) == 1;
}

}  // namespace

Ref harvest_rounds(State& st, PyObject* module, PyObject* scraper, PyObject* page_url, const HarvestLimits& limits,
                   Progress& progress) {
    const RoundNames& n = st.round;
    Readings readings(st, module, scraper, page_url, limits);
    readings.times.publish(st);
    progress.step("reading the page");
    // The document's batch holds the pinned posts, which are old whatever the
    // window: it counts towards no stop but the target.
    const Tally first = readings.take(false);
    if (page_not_available(st, readings, first)) {
        Ref none = Ref::checked(PyList_New(0));
        Ref records = limits.known ? union_newest_first(st, none.get(), limits.known) : std::move(none);
        return Ref::checked(PyTuple_Pack(2, records.get(), n.page_not_available));
    }

    long rounds = 0, idle = 0, since_capture = 0, passed = 0, known = 0;
    PyObject* reason = nullptr;
    // The stop rules, first match wins; each reads the state kept across
    // rounds (posts kept, rounds without a new post, rounds scrolled), and a
    // rule about which posts came in looks at what a capture added.
    while (true) {
        if (PyErr_CheckSignals() < 0) throw_error_set();
        const long found = readings.merger.counted();
        progress.counts(found, limits.posts, rounds);
        if (limits.posts > 0 && found >= limits.posts) {
            reason = n.target_reached;
            break;
        }
        if (passed >= kPassedRounds) {
            reason = n.window_passed;
            break;
        }
        if (known >= kPassedRounds) {
            reason = n.already_known;
            break;
        }
        if (idle >= kIdleRounds) {
            reason = n.timeline_ended;
            break;
        }
        if (rounds >= limits.max_scrolls) {
            reason = n.scroll_limit;
            break;
        }
        progress.step("scrolling");
        call_method(scraper, n.slow_scroll);
        sleep_for(st, module, kPauseAfterScroll);
        ++rounds;
        if (++since_capture >= kCaptureEvery || rounds >= limits.max_scrolls) {
            const Tally tally = readings.take(false);
            // Posts an interrupted run found, shown again, are the way back
            // to where it stopped: not the end of the timeline.
            idle = tally.added || tally.again ? 0 : idle + since_capture;
            since_capture = 0;
            // A timeline is newest first but for its pinned posts: one old
            // post proves nothing, a reading of nothing but old ones does.
            if (tally.brought > 0) {
                passed = (limits.since || limits.refresh) && tally.older == tally.brought ? passed + 1 : 0;
                known = !limits.refresh && tally.known == tally.brought ? known + 1 : 0;
            }
        }
    }
    // The answers to the last scrolls, loaded or not.
    readings.take(true);

    if (limits.partial) limits.partial->end_page(page_url, reason);

    long taken = 0;
    Ref records = chosen(st, readings.merger, limits, taken);
    progress.counts(taken, limits.posts, rounds);
    return Ref::checked(PyTuple_Pack(2, records.get(), reason));
}

Ref ended_harvest(State& st, PyObject* page_url, PyObject* reason, const HarvestLimits& limits) {
    Merger merger(st, limits, page_url);
    merger.seed(limits.partial->found(page_url).get());
    long taken = 0;
    Ref records = chosen(st, merger, limits, taken);
    return Ref::checked(PyTuple_Pack(2, records.get(), reason));
}

}  // namespace tarnwick::harvest
