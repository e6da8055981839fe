// The posts' pages, one after another, each failure kept to its post.
#include "harvest/comments/posts.h"

#include "harvest/comments/gather.h"

#include <algorithm>
#include <vector>

namespace tarnwick::harvest {

void CommentRun::add(const CommentRun& other) {
    // A slice from PY_SSIZE_T_MAX to PY_SSIZE_T_MAX is the list's end, so the other run's records
    // follow this run's, in their order.
    check(PyList_SetSlice(records.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, other.records.get()));
    posts += other.posts;
    gathered += other.gathered;
    // Counts for a reason both runs hold are summed: {"a": 1} plus {"a": 2, "b": 1} gives {"a": 3,
    // "b": 1}.
    for (const auto& [reason, count] : other.lost) lost[reason] += count;
}

std::string CommentRun::summary(Py_ssize_t comments) const {
    if (comments < 0) comments = PyList_GET_SIZE(records.get());
    std::string text = std::to_string(comments) + " comments of " + std::to_string(gathered) +
                       " of " + std::to_string(posts) + " posts";
    if (lost.empty()) return text;
    text += " (";
    bool first = true;
    // Reasons come in the map's sorted order: comments 5, gathered 2, posts 4 and lost {"b": 1,
    // "a": 1} give "5 comments of 2 of 4 posts (1 not: a; 1 not: b)".
    for (const auto& [reason, count] : lost) {
        if (!first) text += "; ";
        first = false;
        text += std::to_string(count) + " not: " + reason;
    }
    return text + ")";
}

namespace {

// The post's id when it has one that can be a key; else an empty Ref.
Ref key_of(State& st, PyObject* record) {
    Ref post_id = dict_item(record, st.comment.post_id);
    if (!post_id || post_id.get() == Py_None) return {};
    // An unhashable id, such as a list, could be no set member or dict key; its TypeError is
    // cleared and the post counts as keyless.
    if (PyObject_Hash(post_id.get()) == -1) {
        clear_only(PyExc_TypeError);
        return {};
    }
    return post_id;
}

// A NULL set or empty key is never a member, so a keyless post is never skipped nor counted as
// taken elsewhere.
bool in_set(PyObject* set, PyObject* key) { return set && key && check(PySet_Contains(set, key)) == 1; }

// f(record, post_id) for each post of `posts` whose comments are the plan's
// to take: a mapping, neither known (in skip) nor taken by another page.
// post_id is empty when the post has none that can be a key. Returns how
// many another page took.
template <class F>
long each_post_to_take(State& st, PyObject* posts, PyObject* skip, const CommentPlan& plan, F&& f) {
    long elsewhere = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(posts); ++i) {
        PyObject* record = PyList_GET_ITEM(posts, i);
        // A record that is no mapping is passed over and counted nowhere, not even in the run's
        // posts.
        if (!PyDict_Check(record)) continue;
        Ref post_id = key_of(st, record);
        if (in_set(skip, post_id.get())) continue;
        if (in_set(plan.taken, post_id.get()))
            ++elsewhere;
        else
            f(record, post_id);
    }
    return elsewhere;
}

}  // namespace

void gather_posts_comments(State& st, PyObject* module, PyObject* driver, PyObject* posts, PyObject* skip,
                           const CommentPlan& plan, Progress& progress, ReadingSink* sink) {
    const CommentNames& n = st.comment;
    CommentRun& run = *plan.run;
    Ref wanted = Ref::checked(PyList_New(0));
    run.elsewhere += each_post_to_take(st, posts, skip, plan, [&](PyObject* record, const Ref& post_id) {
        // The post is claimed before any page opens, so a worker meeting it later counts it as
        // elsewhere instead of opening it.
        if (plan.taken && post_id) check(PySet_Add(plan.taken, post_id.get()));
        // Kept records that serve the limits count the post as gathered with no page opened, and
        // add nothing to this call's progress count.
        if (Ref kept = plan.kept && post_id ? plan.kept->of(post_id.get(), plan.limits) : Ref()) {
            ++run.posts;
            ++run.gathered;
            check(PyList_SetSlice(run.records.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, kept.get()));
        } else {
            check(PyList_Append(wanted.get(), record));
        }
    });
    const long total = static_cast<long>(PyList_GET_SIZE(wanted.get()));
    run.posts += total;
    long gathered_here = 0;
    for (long i = 0; i < total; ++i) {
        PyObject* record = PyList_GET_ITEM(wanted.get(), i);
        // Shown before each page opens: the third page of 20, after 57 comments from this call's
        // pages, reads as post 3 of 20.
        progress.comments(i + 1, total, gathered_here);
        Ref url = dict_item(record, n.url);
        Ref post_id = dict_item(record, n.post_id);
        // No page is tried without a non-empty text address. A missing post_id is passed on as
        // None.
        if (!url || !PyUnicode_Check(url.get()) || PyUnicode_GET_LENGTH(url.get()) == 0) {
            ++run.lost["the post has no address"];
            continue;
        }
        PostComments got =
            gather_comments(st, module, driver, url.get(), post_id ? post_id.get() : Py_None, plan.limits);
        // Nothing is kept for a failed post, so a later run opens its page again.
        if (!got.gathered) {
            ++run.lost[got.reason];
            continue;
        }
        ++run.gathered;
        // The sink hears only of posts with comments, but a post with none is still kept, so a
        // later run does not reopen it.
        if (sink && PyList_GET_SIZE(got.records.get()) > 0) sink->comments(got.records.get());
        if (plan.kept)
            if (Ref key = key_of(st, record)) plan.kept->keep(key.get(), got.records.get(), plan.limits);
        gathered_here += PyList_GET_SIZE(got.records.get());
        check(PyList_SetSlice(run.records.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, got.records.get()));
    }
    // The last update counts the final page's comments.
    if (total) progress.comments(total, total, gathered_here);
}

bool comments_left(State& st, PyObject* posts, PyObject* skip, const CommentPlan& plan) {
    bool left = false;
    // This pass claims nothing in taken. A post is left when it has no key, there is no kept file,
    // or its kept records do not serve the limits.
    if (plan.limits.comments != 0)
        each_post_to_take(st, posts, skip, plan, [&](PyObject*, const Ref& post_id) {
            left = left || !post_id || !plan.kept || !plan.kept->of(post_id.get(), plan.limits);
        });
    return left;
}

Ref union_by_comment_id(State& st, PyObject* fresh, PyObject* earlier) {
    // Fresh records stay first, repeats and all; an unhashable id is just not recorded in seen.
    Ref out = Ref::checked(PySequence_List(fresh));
    Ref seen = Ref::checked(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.get()); ++i) {
        Ref id = dict_item(PyList_GET_ITEM(out.get(), i), st.comment.comment_id);
        if (id) swallow_matching(PyExc_TypeError, [&] { check(PySet_Add(seen.get(), id.get())); });
    }
    Ref items = Ref::checked(PySequence_Fast(earlier, "earlier comment records must be a list"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* record = PySequence_Fast_GET_ITEM(items.get(), i);
        Ref id = PyDict_Check(record) ? dict_item(record, st.comment.comment_id) : Ref();
        bool replaced = false;
        if (id)
            swallow_matching(PyExc_TypeError, [&] {
                replaced = check(PySet_Contains(seen.get(), id.get())) == 1;
                if (!replaced) check(PySet_Add(seen.get(), id.get()));
            });
        if (!replaced) check(PyList_Append(out.get(), record));
    }
    return out;
}

Ref in_posts_order(State& st, PyObject* comments, PyObject* posts) {
    // Each post id maps to the place of its first record in posts.
    Ref place = Ref::checked(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(posts); ++i) {
        PyObject* record = PyList_GET_ITEM(posts, i);
        Ref post_id = PyDict_Check(record) ? dict_item(record, st.comment.post_id) : Ref();
        if (!post_id) continue;
        Ref at = Ref::checked(PyLong_FromSsize_t(i));
        swallow_matching(PyExc_TypeError, [&] {
            if (!check(PyDict_Contains(place.get(), post_id.get())))
                check(PyDict_SetItem(place.get(), post_id.get(), at.get()));
        });
    }
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> order;  // (post's place, comment's place)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments); ++i) {
        Ref post_id = dict_item(PyList_GET_ITEM(comments, i), st.comment.post_id);
        Ref at;
        if (post_id) swallow_matching(PyExc_TypeError, [&] { at = dict_item(place.get(), post_id.get()); });
        // Comments of unplaced posts sort last. Posts [P, Q] with comments [q1, p1, x, q2] give
        // pairs (1,0), (0,1), (MAX,2), (1,3), so p1, q1, q2, x.
        order.emplace_back(at ? PyLong_AsSsize_t(at.get()) : PY_SSIZE_T_MAX, i);
    }
    std::stable_sort(order.begin(), order.end());
    Ref out = Ref::checked(PyList_New(0));
    for (const auto& [post, i] : order) check(PyList_Append(out.get(), PyList_GET_ITEM(comments, i)));
    return out;
}

Ref default_comments_output(PyObject* output) {
    // splitext splits at the last dot of the final component: posts.tar.gz gives
    // posts.tar.comments.gz.
    Ref parts = call_method(import_attr("os.path").get(), "splitext", output);
    return Ref::checked(PyUnicode_FromFormat("%U.comments%U", PyTuple_GET_ITEM(parts.get(), 0),
                                             PyTuple_GET_ITEM(parts.get(), 1)));
}

}  // namespace tarnwick::harvest
