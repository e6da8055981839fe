// Comment nodes by shape. The walk keeps an explicit work list: answers are
// the site's, and their depth is not ours to trust.
#include "harvest/comments/book.h"

#include "core/reading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarnwick::harvest {
namespace {

// A mapping's member, or an empty Ref when either is missing.
Ref member(PyObject* mapping, PyObject* key) {
    // Either failure gives an empty Ref rather than None, so chained lookups such as
    // member(member(x, a).get(), b) run on through a missing level without checks at each step.
    if (!mapping || !PyDict_Check(mapping)) return {};
    return dict_item(mapping, key);
}

// Only an exact, non-empty str counts: str subclasses and "" are refused, so an empty name or id
// reads as missing.
bool is_text(PyObject* v) { return v && PyUnicode_CheckExact(v) && PyUnicode_GET_LENGTH(v) > 0; }

// The exact check refuses bool, which is an int subclass, so True is never read as a count of 1.
bool is_count(PyObject* v) { return v && PyLong_CheckExact(v); }

// A non-empty text as it stands; None otherwise.
Ref text_of(const Ref& v) { return is_text(v.get()) ? Ref::borrow(v.get()) : Ref::borrow(Py_None); }

// An id: a non-empty text, or a whole number written out; None otherwise.
Ref id_text_of(const Ref& v) {
    if (is_text(v.get())) return Ref::borrow(v.get());
    if (is_count(v.get())) return Ref::checked(PyObject_Str(v.get()));
    return Ref::borrow(Py_None);
}

// A whole number of 0 or more; None otherwise.
Ref count_of(const Ref& v) {
    if (!is_count(v.get())) return Ref::borrow(Py_None);
    // Comparison with 0 returns -1 on error, which is raised; otherwise 5 stays 5 and -3 becomes
    // None.
    const int sign = PyObject_RichCompareBool(v.get(), Ref::checked(PyLong_FromLong(0)).get(), Py_GE);
    if (sign < 0) throw_error_set();
    return Ref::borrow(sign ? v.get() : Py_None);
}

// An empty Ref and None both count as missing, so merging and record building treat an absent key
// and a null value alike.
bool is_none(const Ref& v) { return !v || v.get() == Py_None; }

}  // namespace

// An int too large for long long sets the overflow flag and gives None, since it lies far outside
// the year range anyway.
Ref utc_text_of(PyObject* seconds) {
    long long whole;
    if (PyLong_CheckExact(seconds)) {
        int overflow;
        whole = PyLong_AsLongLongAndOverflow(seconds, &overflow);
        if (whole == -1 && PyErr_Occurred()) throw_error_set();
        if (overflow) return Ref::borrow(Py_None);
    } else if (PyFloat_CheckExact(seconds)) {
        const double value = PyFloat_AS_DOUBLE(seconds);
        // The 1e15 bound keeps the cast to long long in range; any value past it is also past year
        // 9999.
        if (!std::isfinite(value) || std::fabs(value) > 1e15) return Ref::borrow(Py_None);
        // datetime.fromtimestamp rounds the fraction to microseconds, half to even.
        double integral;
        const double fraction = std::modf(value, &integral);
        // nearbyint uses the default round-to-nearest-even mode; for example, 1.9999996 gives
        // integral 1 and micro 1000000, which carries into whole 2.
        double micro = std::nearbyint(fraction * 1e6);
        whole = static_cast<long long>(integral);
        if (micro >= 1e6) ++whole;
        // A negative fraction means the time lies inside the second below the truncated one; for
        // example, -1.5 gives integral -1 and micro -500000, so whole becomes -2.
        if (micro < 0 && micro > -1e6) --whole;
        if (micro <= -1e6) --whole;  // -0.9999995 rounds to a whole second less
    } else {
        return Ref::borrow(Py_None);
    }
    // Years 1 to 9999, as datetime allows; the year unpadded, as its strftime writes it here.
    constexpr long long kFirst = -62135596800LL, kLast = 253402300799LL;
    // The range is checked before the cast, so gmtime_r only ever sees seconds whose year fits its
    // output.
    if (whole < kFirst || whole > kLast) return Ref::borrow(Py_None);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm parts{};
    if (!gmtime_r(&t, &parts)) return Ref::borrow(Py_None);
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return Ref::checked(PyUnicode_FromString(text));
}

// A Comment node is taken and then still searched, so replies nested inside it are taken as nodes
// of their own. Values other than dicts and lists are skipped.
CommentNews CommentBook::add(PyObject* documents) {
    const CommentNames& n = st_.comment;
    CommentNews news;
    std::vector<Ref> work;
    work.push_back(Ref::borrow(documents));
    SignalCheck signals;
    // The vector is reused for every mapping, collecting its members before they are reversed onto
    // the work list.
    std::vector<Ref> children;
    while (!work.empty()) {
        Ref item = std::move(work.back());
        work.pop_back();
        signals.tick();
        PyObject* o = item.get();
        if (PyDict_Check(o)) {
            Ref kind = dict_item(o, n.typename_key);
            if (kind && PyUnicode_Check(kind.get()) && PyUnicode_Compare(kind.get(), n.Comment) == 0)
                take(o, news);
            // A comment holds its replies: its members are searched too.
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            children.clear();
            while (PyDict_Next(o, &pos, &key, &value))
                if (PyDict_Check(value) || PyList_Check(value)) children.push_back(Ref::borrow(value));
            // Pushed in reverse, so that the walk meets comments in document order.
            for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(std::move(*it));
        } else if (PyList_Check(o)) {
            // Walking from the last index down leaves index 0 on top of the work list, so it is
            // popped first.
            for (Py_ssize_t i = PyList_GET_SIZE(o); i-- > 0;) {
                PyObject* value = PyList_GET_ITEM(o, i);
                if (PyDict_Check(value) || PyList_Check(value)) work.push_back(Ref::borrow(value));
            }
        }
    }
    return news;
}

// Each field is None when its path is missing or holds the wrong type. `parent` is left untouched
// unless the node names a text parent id.
void CommentBook::read_fields(PyObject* node, Ref (&fields)[kFields], Ref& parent) const {
    const CommentNames& n = st_.comment;
    fields[comment_id] = id_text_of(member(node, n.legacy_fbid));
    fields[depth] = count_of(member(node, n.depth));
    {
        Ref author = member(node, n.author);
        fields[author_name] = text_of(member(author.get(), n.name));
        fields[author_id] = id_text_of(member(author.get(), n.id));
        fields[author_url] = text_of(member(author.get(), n.url));
    }
    {
        Ref body = member(node, n.body);
        fields[text] = text_of(member(body.get(), n.text));
    }
    {
        Ref created = member(node, n.created_time);
        fields[created_time] = created ? utc_text_of(created.get()) : Ref::borrow(Py_None);
    }
    {
        Ref feedback = member(node, n.feedback);
        fields[reactions] = count_of(member(member(feedback.get(), n.reactors).get(), n.count));
        fields[replies] = count_of(member(member(feedback.get(), n.replies_fields).get(), n.total_count));
    }
    {
        Ref attachments = member(node, n.attachments);
        // The list is created only at the first usable URI, so a comment without images keeps
        // None, and a later copy can still fill the field during a merge.
        Ref urls;
        if (attachments && PyList_Check(attachments.get())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attachments.get()); ++i) {
                Ref attachment = Ref::borrow(PyList_GET_ITEM(attachments.get(), i));
                Ref uri = member(attachment.get(), n.style_type_renderer);
                // Each step goes one key deeper from the attachment's renderer; a missing level
                // makes every later step empty.
                for (PyObject* step : {n.attachment, n.media, n.image, n.uri}) uri = member(uri.get(), step);
                if (!is_text(uri.get())) continue;
                if (!urls) urls = Ref::checked(PyList_New(0));
                // Repeated URIs within one comment are kept once, in first-seen order.
                if (check(PySequence_Contains(urls.get(), uri.get()))) continue;
                check(PyList_Append(urls.get(), uri.get()));
            }
        }
        fields[media_urls] = urls ? std::move(urls) : Ref::borrow(Py_None);
    }
    fields[comment_url] = text_of(member(node, n.url));
    Ref holder = member(node, n.comment_parent);
    Ref parent_id = member(holder.get(), n.id);
    // Unlike the comment's own id, a parent id must be text; a numeric parent leaves the node a
    // top-level comment.
    if (is_text(parent_id.get())) parent = std::move(parent_id);
}

void CommentBook::take(PyObject* node, CommentNews& news) {
    // The opaque "id" is the key for merging; legacy_fbid only feeds the record's comment_id.
    Ref id = dict_item(node, st_.comment.id);
    if (!is_text(id.get())) return;  // nothing to tell it from another: it costs only itself
    Ref fields[kFields];
    Ref parent;
    read_fields(node, fields, parent);
    if (parent && PyUnicode_Compare(parent.get(), id.get()) == 0) parent.reset();  // its own parent: none

    Ref at = dict_item(index_.get(), id.get());
    if (!at) {
        // Positions are stored as ints in index_. They stay valid because entries_ is only ever
        // appended to.
        Ref position = Ref::checked(PyLong_FromSize_t(entries_.size()));
        check(PyDict_SetItem(index_.get(), id.get(), position.get()));
        Entry entry;
        entry.id = std::move(id);
        entry.parent = Ref::borrow(parent.get());
        for (int f = 0; f < kFields; ++f) entry.fields[f] = std::move(fields[f]);
        entries_.push_back(std::move(entry));
        ++news.added;
        if (parent) {
            // The first new reply in a batch fixes news.parent, and replies counts only new
            // replies under that parent. For example, new replies under A, A and B give added 3,
            // parent A, replies 2.
            if (!news.parent) news.parent = Ref::borrow(parent.get());
            if (PyUnicode_Compare(news.parent.get(), parent.get()) == 0) ++news.replies;
        }
        return;
    }
    // Merging fills only fields that are still missing, so the earliest copy's values win. A copy
    // first seen without a parent becomes a reply once a later copy names one.
    Entry& entry = entries_[PyLong_AsSize_t(at.get())];
    for (int f = 0; f < kFields; ++f)
        if (is_none(entry.fields[f]) && !is_none(fields[f])) entry.fields[f] = std::move(fields[f]);
    if (!entry.parent && parent) entry.parent = std::move(parent);
}

long CommentBook::position(PyObject* id) const {
    // Returns -1 for null, non-str or unknown ids; callers treat -1 as "not in the book".
    if (!id || !PyUnicode_CheckExact(id)) return -1;
    Ref at = dict_item(index_.get(), id);
    return at ? PyLong_AsLong(at.get()) : -1;
}

long CommentBook::comments() const {
    long count = 0;
    // Counts entries without a parent, walking every entry on each call.
    for (const Entry& entry : entries_) count += !entry.parent;
    return count;
}

bool CommentBook::among_first(PyObject* id, long limit) const {
    const long at = position(id);
    // Replies and unknown ids are never among the first. For example, with limit 2 the third
    // top-level comment has before == 2 and gives false.
    if (at < 0 || entries_[at].parent) return false;
    if (limit == CommentLimits::all) return true;
    long before = 0;
    for (long i = 0; i < at; ++i) before += !entries_[i].parent;
    return before < limit;
}

std::vector<std::size_t> CommentBook::children_of(std::size_t at) const {
    std::vector<std::size_t> children;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Ref& parent = entries_[i].parent;
        // Children are found by comparing parent ids with a linear scan; `i != at` keeps an entry
        // from being its own child.
        if (i != at && parent && PyUnicode_Compare(parent.get(), entries_[at].id.get()) == 0) children.push_back(i);
    }
    return children;
}

bool CommentBook::wants_replies(PyObject* id, long limit) const {
    const long at = position(id);
    // A limit of 0 wants no replies. Without a site count, replies are assumed to remain; for
    // example, site count 5 and 3 seen with limit all gives true.
    if (at < 0 || limit == 0) return false;
    const long seen = static_cast<long>(children_of(at).size());
    if (limit != CommentLimits::all && seen >= limit) return false;
    const Ref& total = entries_[at].fields[replies];
    if (is_none(total)) return true;
    const long site_count = PyLong_AsLong(total.get());
    if (site_count == -1 && PyErr_Occurred()) throw_error_set();
    return seen < site_count;
}

Ref CommentBook::records(PyObject* post_id, const CommentLimits& limits) const {
    const CommentNames& n = st_.comment;
    const std::size_t count = entries_.size();
    std::vector<std::vector<std::size_t>> children(count);
    std::vector<std::size_t> tops, orphans;
    // The first pass sorts entries into top-level comments, children by their parent's position,
    // and orphans whose parent id never arrived.
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& entry = entries_[i];
        if (!entry.parent) {
            tops.push_back(i);
            continue;
        }
        const long parent = position(entry.parent.get());
        if (parent >= 0)
            children[parent].push_back(i);
        else
            orphans.push_back(i);
    }

    Ref out = Ref::checked(PyList_New(0));
    // emitted stops a thread that loops, and stops any entry from being written twice.
    std::vector<char> emitted(count, 0);
    auto record = [&](std::size_t i, long level) {
        const Entry& entry = entries_[i];
        reading::NewMapping r;
        const Ref& own_id = entry.fields[comment_id];
        // The record prefers legacy_fbid as its id and falls back to the opaque id; the parent's
        // id is chosen the same way.
        r.set(n.comment_id, is_none(own_id) ? entry.id.get() : own_id.get());
        r.set(n.post_id, post_id);
        PyObject* parent_id = Py_None;
        if (entry.parent) {
            const long parent = position(entry.parent.get());
            const Ref& parent_own = parent >= 0 ? entries_[parent].fields[comment_id] : entry.parent;
            parent_id = is_none(parent_own) ? entry.parent.get() : parent_own.get();
        }
        r.set(n.parent_id, parent_id);
        Ref level_value = Ref::checked(PyLong_FromLong(level));
        // The site's depth wins; the level from the walk is used only when the node gave none.
        r.set(n.depth, is_none(entry.fields[depth]) ? level_value.get() : entry.fields[depth].get());
        const std::pair<PyObject*, Field> plain[] = {
            {n.author_name, author_name}, {n.author_id, author_id},       {n.author_url, author_url},
            {n.text, text},               {n.created_time, created_time}, {n.reactions, reactions},
            {n.replies, replies}};
        for (const auto& [key, field] : plain) r.set(key, entry.fields[field].get());
        // The slice copies the list, so a change to one record cannot reach the book or another
        // record.
        Ref urls = is_none(entry.fields[media_urls])
                       ? Ref::checked(PyList_New(0))
                       : Ref::checked(PyList_GetSlice(entry.fields[media_urls].get(), 0, PY_SSIZE_T_MAX));
        r.set(n.media_urls, urls);
        r.set(n.comment_url, entry.fields[comment_url].get());
        Ref made = r.release();
        check(PyList_Append(out.get(), made.get()));
    };
    // Depth first, each comment before its replies; a reply thread that loops
    // back on itself is cut where it meets a comment already written.
    auto thread = [&](std::size_t root, long level) {
        std::vector<std::pair<std::size_t, long>> work{{root, level}};
        while (!work.empty()) {
            auto [i, depth_here] = work.back();
            work.pop_back();
            if (emitted[i]) continue;
            emitted[i] = 1;
            record(i, depth_here);
            const auto& kids = children[i];
            std::size_t keep = kids.size();
            // The reply limit applies to each comment at every level and keeps its
            // earliest-arrived replies; pushing them in reverse writes the first one first.
            if (limits.replies != CommentLimits::all) keep = std::min<std::size_t>(keep, limits.replies);
            for (std::size_t k = keep; k-- > 0;) work.emplace_back(kids[k], depth_here + 1);
        }
    };
    long taken = 0;
    for (std::size_t i : tops) {
        // Only top-level comments count against the comment limit; their reply threads come along
        // whole within the reply limit.
        if (limits.comments != CommentLimits::all && taken >= limits.comments) break;
        ++taken;
        thread(i, 0);
    }
    // Orphans are written at level 1 only when no comment limit could have cut their parents out,
    // and only when replies are wanted.
    if (limits.comments == CommentLimits::all && limits.replies != 0)
        for (std::size_t i : orphans) thread(i, 1);
    return out;
}

}  // namespace tarnwick::harvest

namespace tarnwick::harvest {

long comment_limit(State& st, PyObject* value, const char* what) {
    if (PyUnicode_Check(value) && PyUnicode_Compare(value, st.comment.all) == 0) return CommentLimits::all;
    // bool is refused because True and False are ints.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        const long limit = PyLong_AsLong(value);
        // A value too large for long makes PyLong_AsLong raise OverflowError, which is passed on
        // in place of the ValueError.
        if (limit == -1 && PyErr_Occurred()) throw_error_set();
        if (limit >= 0) return limit;
    }
    PyErr_Format(PyExc_ValueError, "%s must be a whole number of 0 or more, or 'all' (not %R)", what, value);
    throw_error_set();
}

}  // namespace tarnwick::harvest
