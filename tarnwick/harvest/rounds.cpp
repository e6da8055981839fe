// Rounds: scroll, pause, and every few rounds read what the page fetched.
// Bodies are fetched as soon as the log shows them loaded, so none is asked
// for after Chrome has dropped it, and each body is read and parsed once.
#include "harvest/rounds.h"

#include "harvest/prefetch.h"
#include "harvest/resume.h"
#include "harvest/window.h"

#include <chrono>
#include <ctime>

namespace tarnwick::harvest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kCaptureEvery = 2;    // rounds between two readings of the log
constexpr long kIdleRounds = 6;      // rounds without a new story that end the timeline
constexpr long kPassedRounds = 2;    // readings of only old (or only known) posts that end the harvest
constexpr double kPauseAfterScroll = 1.5;

bool text_contains(PyObject* text, PyObject* part) {
    return check_size(PyUnicode_Find(text, part, 0, PY_SSIZE_T_MAX, 1)) >= 0;
}

bool is_text_equal(PyObject* value, PyObject* text) {
    return value && PyUnicode_Check(value) && PyUnicode_Compare(value, text) == 0;
}

// A mapping's member, or an empty Ref when either is missing.
Ref member(PyObject* mapping, PyObject* key) {
    if (!mapping || !PyDict_Check(mapping)) return {};
    return dict_item(mapping, key);
}

// What one reading of the log brought.
struct Tally {
    long added = 0;    // posts not seen before in this harvest
    long brought = 0;  // posts its bodies held, repeats included
    long older = 0;    // of those, posts from before the window
    long known = 0;    // of those, posts among the known records
};

// Nanoseconds of wall time, and of this thread's processor time, which other
// processes on a busy machine do not inflate.
struct Span {
    long long wall = 0, cpu = 0;
};

long long thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Time spent in a scope, added to a span.
class Timed {
public:
    explicit Timed(Span& total) : total_(total), wall_(Clock::now()), cpu_(thread_cpu_ns()) {}
    ~Timed() {
        total_.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_).count();
        total_.cpu += thread_cpu_ns() - cpu_;
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    Span& total_;
    Clock::time_point wall_;
    long long cpu_;
};

class Collector {
public:
    Collector(State& st, PyObject* module, PyObject* scraper, const HarvestLimits& limits)
        : st_(st), n_(st.round), module_(module), scraper_(scraper), limits_(limits) {
        driver_ = getattr(scraper, st.n.driver);
        pending_ = Ref::checked(PyDict_New());
        records_ = Ref::checked(PyList_New(0));
        index_ = Ref::checked(PyDict_New());
        if (limits.known) known_ = known_ids(st, limits.known);
    }

    // Reads the log, fetches the bodies now loaded (all still pending when
    // `last`), parses them and keeps the posts not seen before.
    Tally capture(bool last) {
        browser_ = decode_ = parse_ = Span{};
        body_chars_ = 0;
        Span total;
        Tally tally;
        {
            Timed timed(total);
            tally = read_and_merge(last);
        }
        note_round(total, tally);
        return tally;
    }

    PyObject* records() const { return records_.get(); }
    // Distinct posts inside the window and not among the known ones.
    long counted() const { return counted_; }
    bool is_known(PyObject* record) const {
        if (!known_) return false;
        Ref post_id = dict_item(record, n_.post_id);
        if (!post_id || post_id.get() == Py_None) return false;
        bool found = false;
        swallow_matching(PyExc_TypeError, [&] { found = check(PySet_Contains(known_.get(), post_id.get())) == 1; });
        return found;
    }
    bool in_limits(PyObject* record) const {
        Ref created = dict_item(record, n_.created_time);
        return in_window(created.get(), limits_.since, limits_.until);
    }

private:
    Tally read_and_merge(bool last) {
        Ref ready = Ref::checked(PyList_New(0));  // (request id, url, is document)
        Ref log;
        {
            Timed timed(browser_);
            log = call_method(driver_.get(), n_.get_log, {n_.performance});
        }
        Ref entries = Ref::checked(PySequence_Fast(log.get(), "the performance log must be a list"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(entries.get()); ++i) {
            Ref entry = Ref::borrow(PySequence_Fast_GET_ITEM(entries.get(), i));
            swallow_exception([&] { read_entry(entry.get(), ready.get()); });
        }
        if (last) {
            Py_ssize_t pos = 0;
            PyObject *request_id, *item;
            while (PyDict_Next(pending_.get(), &pos, &request_id, &item)) {
                Ref row = Ref::checked(PyTuple_Pack(3, request_id, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)));
                check(PyList_Append(ready.get(), row.get()));
            }
            PyDict_Clear(pending_.get());
        }
        Ref batch = Ref::checked(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ready.get()); ++i) {
            Ref row = Ref::borrow(PyList_GET_ITEM(ready.get(), i));
            // A body Chrome no longer holds costs only itself.
            swallow_exception([&] {
                fetch(PyTuple_GET_ITEM(row.get(), 0), PyTuple_GET_ITEM(row.get(), 1),
                      PyTuple_GET_ITEM(row.get(), 2) == Py_True, batch.get());
            });
        }
        if (PyList_GET_SIZE(batch.get()) == 0) return {};
        Ref parsed;
        {
            Timed timed(parse_);
            parsed = call_method(scraper_, n_.parse_graphql_manually, {batch.get()});
        }
        return merge(parsed.get());
    }

    // One tuple per capture: (total, browser, decode, parse) in nanoseconds
    // of wall time, the same in processor time, then the characters of the
    // bodies read and the posts they held.
    void note_round(const Span& total, const Tally& tally) {
        if (!st_.round_stats) return;
        Ref row = Ref::checked(Py_BuildValue("(LLLLLLLLnl)", total.wall, browser_.wall, decode_.wall, parse_.wall,
                                             total.cpu, browser_.cpu, decode_.cpu, parse_.cpu, body_chars_,
                                             tally.brought));
        check(PyList_Append(st_.round_stats, row.get()));
    }

    void read_entry(PyObject* entry, PyObject* ready) {
        Ref text = member(entry, n_.message);
        if (!text || !PyUnicode_Check(text.get())) return;
        // Most of the log is other network events: skip them undecoded.
        if (!text_contains(text.get(), n_.response_received) && !text_contains(text.get(), n_.loading_prefix)) return;
        Ref json = global(module_, st_.n.json);
        Ref decoded = Ref::checked(PyObject_CallMethodOneArg(json.get(), st_.n.loads, text.get()));
        Ref event = member(decoded.get(), n_.message);
        Ref method = member(event.get(), n_.method);
        Ref params = member(event.get(), n_.params);
        Ref request_id = member(params.get(), n_.requestId);
        if (!method || !request_id || !PyUnicode_Check(request_id.get())) return;
        if (is_text_equal(method.get(), n_.response_received)) {
            Ref response = member(params.get(), n_.response);
            Ref url = member(response.get(), n_.url);
            if (!url || !PyUnicode_Check(url.get())) return;
            Ref type = member(params.get(), n_.type);
            const bool document = is_text_equal(type.get(), n_.Document);
            if (!document && !is_graphql_url(url.get())) return;
            Ref item = Ref::checked(PyTuple_Pack(2, url.get(), document ? Py_True : Py_False));
            check(PyDict_SetItem(pending_.get(), request_id.get(), item.get()));
        } else if (is_text_equal(method.get(), n_.loading_finished) ||
                   is_text_equal(method.get(), n_.loading_failed)) {
            Ref item = dict_item(pending_.get(), request_id.get());
            if (!item) return;
            check(PyDict_DelItem(pending_.get(), request_id.get()));
            if (is_text_equal(method.get(), n_.loading_failed)) return;
            Ref row = Ref::checked(
                PyTuple_Pack(3, request_id.get(), PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1)));
            check(PyList_Append(ready, row.get()));
        }
    }

    // "/api/graphql/" in url or "graphql" in url.lower(), as the class's capture tests it.
    bool is_graphql_url(PyObject* url) {
        if (text_contains(url, n_.api_graphql_path)) return true;
        Ref lowered = call_method(url, n_.lower);
        return text_contains(lowered.get(), n_.graphql);
    }

    void fetch(PyObject* request_id, PyObject* url, bool document, PyObject* batch) {
        Ref params = Ref::checked(PyDict_New());
        check(PyDict_SetItem(params.get(), n_.requestId, request_id));
        Ref reply;
        {
            Timed timed(browser_);
            reply = call_method(driver_.get(), st_.n.execute_cdp_cmd, {n_.get_response_body, params.get()});
        }
        Ref body = member(reply.get(), n_.body);
        if (!body || !PyUnicode_Check(body.get()) || PyUnicode_GET_LENGTH(body.get()) == 0) return;
        body_chars_ += PyUnicode_GET_LENGTH(body.get());
        Ref documents = Ref::checked(PyList_New(0));
        {
            Timed timed(decode_);
            Ref encoded = member(reply.get(), n_.base64Encoded);
            if (encoded && check(PyObject_IsTrue(encoded.get()))) {
                Ref base64 = Ref::checked(PyImport_ImportModule("base64"));
                Ref raw = Ref::checked(PyObject_CallMethod(base64.get(), "b64decode", "O", body.get()));
                body = Ref::checked(PyUnicode_FromEncodedObject(raw.get(), "utf-8", "replace"));
            }
            if (document)
                prefetched_documents(st_, module_, body.get(), documents.get());
            else
                decode_lines(body.get(), documents.get());
        }
        if (PyList_GET_SIZE(documents.get()) == 0) return;
        Ref time_module = global(module_, st_.n.time);
        Ref now = Ref::checked(PyObject_CallMethod(time_module.get(), "time", nullptr));
        if (!document) {
            add_entry(batch, url, request_id, documents.get(), now.get());
            return;
        }
        // The parser gives up the rest of an entry at a document it cannot
        // read; the page's results are unrelated queries, so each is an entry.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents.get()); ++i) {
            Ref one = Ref::checked(PyList_GetSlice(documents.get(), i, i + 1));
            add_entry(batch, url, request_id, one.get(), now.get());
        }
    }

    // One captured response as the class's capture shapes it.
    void add_entry(PyObject* batch, PyObject* url, PyObject* request_id, PyObject* documents, PyObject* now) {
        Ref entry = Ref::checked(PyDict_New());
        check(PyDict_SetItem(entry.get(), n_.url, url));
        check(PyDict_SetItem(entry.get(), n_.request_id, request_id));
        check(PyDict_SetItem(entry.get(), n_.responses, documents));
        check(PyDict_SetItem(entry.get(), n_.timestamp, now));
        check(PyList_Append(batch, entry.get()));
    }

    // One JSON document a non-blank line, as the class's capture reads a body;
    // a line that does not decode is skipped.
    void decode_lines(PyObject* body, PyObject* documents) {
        Ref json = global(module_, st_.n.json);
        Ref loads = getattr(json.get(), st_.n.loads);
        Ref stripped = call_method(body, Ref::checked(PyUnicode_FromString("strip")).get());
        Ref newline = Ref::checked(PyUnicode_FromString("\n"));
        Ref lines = Ref::checked(PyUnicode_Split(stripped.get(), newline.get(), -1));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
            PyObject* line = PyList_GET_ITEM(lines.get(), i);
            Ref held = Ref::borrow(line);
            bool blank = true;
            const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
            for (Py_ssize_t k = 0; k < length && blank; ++k)
                blank = Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(line, k));
            if (blank) continue;
            swallow_exception([&] {
                Ref document = Ref::checked(PyObject_CallOneArg(loads.get(), held.get()));
                check(PyList_Append(documents, document.get()));
            });
        }
    }

    static bool complete(const RoundNames& n, PyObject* record) {
        Ref created = dict_item(record, n.created_time);
        Ref url = dict_item(record, n.url);
        return created && check(PyObject_IsTrue(created.get())) && url && check(PyObject_IsTrue(url.get()));
    }

    // Whether a record counts towards the target: inside the window, not known.
    bool counts(PyObject* record) const { return in_limits(record) && !is_known(record); }

    // Keeps the first complete record of each post_id, in arrival order, and
    // tallies what the reading brought.
    Tally merge(PyObject* parsed) {
        Tally tally;
        Ref items = Ref::checked(PySequence_Fast(parsed, "parsed posts must be a list"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            Ref record = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
            if (!PyDict_Check(record.get())) continue;
            ++tally.brought;
            {
                Ref created = dict_item(record.get(), n_.created_time);
                if (before_window(created.get(), limits_.since)) ++tally.older;
            }
            if (is_known(record.get())) ++tally.known;
            Ref post_id = dict_item(record.get(), n_.post_id);
            bool keyed = post_id && post_id.get() != Py_None;
            if (keyed && PyObject_Hash(post_id.get()) == -1) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_set();
                PyErr_Clear();  // an unhashable id tells no post from another
                keyed = false;
            }
            Ref position = keyed ? dict_item(index_.get(), post_id.get()) : Ref();
            if (!position) {
                if (keyed) {
                    Ref at = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(records_.get())));
                    check(PyDict_SetItem(index_.get(), post_id.get(), at.get()));
                }
                check(PyList_Append(records_.get(), record.get()));
                ++tally.added;
                if (counts(record.get())) ++counted_;
                continue;
            }
            const Py_ssize_t at = PyLong_AsSsize_t(position.get());
            PyObject* kept = PyList_GET_ITEM(records_.get(), at);
            if (!complete(n_, kept) && complete(n_, record.get())) {
                counted_ += static_cast<long>(counts(record.get())) - static_cast<long>(counts(kept));
                check(PyList_SetItem(records_.get(), at, record.release()));
            }
        }
        return tally;
    }

    State& st_;
    const RoundNames& n_;
    PyObject* module_;
    PyObject* scraper_;
    Ref driver_;
    Ref pending_;  // request id -> (url, is document), answered but not yet loaded
    Ref records_;  // distinct posts in the order they arrived
    Ref index_;    // post_id -> position in records_
    const HarvestLimits& limits_;
    Ref known_;    // the known records' post ids; empty without known records
    long counted_ = 0;
    // This capture's figures.
    Span browser_, decode_, parse_;
    Py_ssize_t body_chars_ = 0;
};

}  // namespace

void drain_log(State& st, PyObject* driver) {
    Ref ignored = call_method(driver, st.round.get_log, {st.round.performance});
}

void sort_newest_first(State& st, PyObject* records) {
    Ref kwnames = Ref::checked(PyTuple_Pack(2, st.round.key, st.round.reverse));
    PyObject* stack[] = {records, st.sort_key, Py_True};
    Ref r = Ref::checked(PyObject_VectorcallMethod(st.round.sort, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   kwnames.get()));
}

namespace {

// The harvested records inside the window, newest first, with at most
// limits.posts of them not known (known ones are all kept: they replace
// their older copies). taken: how many of them are not known.
Ref select(State& st, const Collector& collector, const HarvestLimits& limits, long& taken) {
    Ref inside = Ref::checked(PyList_New(0));
    PyObject* records = collector.records();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (collector.in_limits(record)) check(PyList_Append(inside.get(), record));
    }
    if (PyList_GET_SIZE(inside.get()) > 0) sort_newest_first(st, inside.get());
    Ref kept = Ref::checked(PyList_New(0));
    taken = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inside.get()); ++i) {
        PyObject* record = PyList_GET_ITEM(inside.get(), i);
        if (!collector.is_known(record)) {
            if (limits.posts > 0 && taken >= limits.posts) continue;
            ++taken;
        }
        check(PyList_Append(kept.get(), record));
    }
    return kept;
}

}  // namespace

Ref harvest_rounds(State& st, PyObject* module, PyObject* scraper, const HarvestLimits& limits, Progress& progress) {
    const RoundNames& n = st.round;
    {
        PyObject* fresh = PyList_New(0);
        if (!fresh) throw_error_set();
        PyObject* old = st.round_stats;
        st.round_stats = fresh;
        Py_XDECREF(old);
    }
    Collector collector(st, module, scraper, limits);
    progress.step("reading the page");
    // The document's batch holds the pinned posts, which are old whatever the
    // window: it counts towards no stop but the target.
    collector.capture(false);

    long rounds = 0, idle = 0, since_capture = 0, passed = 0, known = 0;
    PyObject* reason = nullptr;
    // The stop rules, first match wins; each reads the state kept across
    // rounds (posts kept, rounds without a new post, rounds scrolled), and a
    // rule about which posts came in looks at what a capture added.
    while (true) {
        if (PyErr_CheckSignals() < 0) throw_error_set();
        const long found = collector.counted();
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
            const Tally tally = collector.capture(false);
            idle = tally.added ? 0 : idle + since_capture;
            since_capture = 0;
            // A timeline is newest first but for its pinned posts: one old
            // post proves nothing, a reading of nothing but old ones does.
            if (tally.brought > 0) {
                passed = limits.since && tally.older == tally.brought ? passed + 1 : 0;
                known = tally.known == tally.brought ? known + 1 : 0;
            }
        }
    }
    // The answers to the last scrolls, loaded or not.
    collector.capture(true);

    long taken = 0;
    Ref records = select(st, collector, limits, taken);
    if (limits.known) records = union_newest_first(st, records.get(), limits.known);
    progress.counts(taken, limits.posts, rounds);
    return Ref::checked(PyTuple_Pack(2, records.get(), reason));
}

}  // namespace tarnwick::harvest
