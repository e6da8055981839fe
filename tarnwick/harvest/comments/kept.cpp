// Kept comments, read back and appended to.
#include "harvest/comments/kept.h"

#include "harvest/files.h"
#include "harvest/formats.h"

#include <algorithm>
#include <vector>

namespace tarnwick::harvest {
namespace {

[[noreturn]] void refuse(State& st, PyObject* name, const char* why) {
    raise_reason(st.harvest_error, "%U is not a file of kept comments (%s); it was left as it is", name, why);
}

// A limit as a kept line gives it: a whole number of 0 or more, or "all".
bool read_limit(const CommentNames& n, PyObject* value, long& limit) {
    if (PyUnicode_Check(value)) {
        limit = CommentLimits::all;
        return PyUnicode_Compare(value, n.all) == 0;
    }
    if (!PyLong_CheckExact(value)) return false;
    limit = PyLong_AsLong(value);
    if (limit == -1 && PyErr_Occurred()) clear_only(PyExc_OverflowError);
    return limit >= 0;
}

// The limits a post's line gives, as (comments, replies); None when they
// cannot be read; an empty Ref when the line gives none.
Ref read_asked(const CommentNames& n, PyObject* line) {
    Ref asked = dict_item(line, n.kept_asked);
    if (!asked) return {};
    long comments, replies;
    Ref c = PyDict_Check(asked.get()) ? dict_item(asked.get(), n.kept_comments) : Ref();
    Ref r = PyDict_Check(asked.get()) ? dict_item(asked.get(), n.replies) : Ref();
    if (!c || !r || !read_limit(n, c.get(), comments) || !read_limit(n, r.get(), replies))
        return Ref::borrow(Py_None);
    return Ref::checked(Py_BuildValue("(ll)", comments, replies));
}

Ref limit_value(const CommentNames& n, long limit) {
    return limit == CommentLimits::all ? Ref::borrow(n.all) : Ref::checked(PyLong_FromLong(limit));
}

// The post a line names, how many comment lines follow it and the limits
// they were gathered under, when it is a post's line: a mapping with a text
// or whole-number "tarnwick.post" and a count of 0 or more.
bool post_line(const CommentNames& n, PyObject* line, Ref& post_id, Py_ssize_t& count, Ref& asked) {
    if (!PyDict_Check(line) || check(PyDict_Contains(line, n.comment_id))) return false;
    post_id = dict_item(line, n.kept_post);
    Ref comments = dict_item(line, n.kept_comments);
    if (!post_id || !(PyUnicode_Check(post_id.get()) || PyLong_CheckExact(post_id.get()))) return false;
    if (!comments || !PyLong_CheckExact(comments.get())) return false;
    count = PyLong_AsSsize_t(comments.get());
    if (count == -1 && PyErr_Occurred()) clear_only(PyExc_OverflowError);
    asked = read_asked(n, line);
    return count >= 0;
}

// Whether records gathered under `kept` are what gathering under `asked`
// gives: the same limits, or for each limit that differs, the records fell
// short of the one they were gathered under (the site gave no more) and hold
// no more than asked. Replies whose comment is not kept go with the same
// limits only.
bool serves(State& st, const CommentLimits& kept, const CommentLimits& asked, PyObject* records) {
    if (kept.comments == asked.comments && kept.replies == asked.replies) return true;
    auto serves_limit = [](long kept_limit, long asked_limit, Py_ssize_t count) {
        return kept_limit == asked_limit || ((kept_limit == CommentLimits::all || count < kept_limit) &&
                                             (asked_limit == CommentLimits::all || count <= asked_limit));
    };
    const CommentNames& n = st.comment;
    std::vector<Py_ssize_t> replies;                // each comment's replies kept, in order
    Ref place = Ref::checked(PyDict_New());         // a comment's id -> its place in `replies`
    bool stray = false;
    const bool read = swallow_matching(PyExc_TypeError, [&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records) && !stray; ++i) {
            PyObject* record = PyList_GET_ITEM(records, i);
            Ref parent = dict_item(record, n.parent_id);
            if (parent && parent.get() != Py_None) {
                Ref at = dict_item(place.get(), parent.get());
                stray = !at;
                if (at) ++replies[PyLong_AsSize_t(at.get())];
                continue;
            }
            Ref id = dict_item(record, n.comment_id);
            Ref at = Ref::checked(PyLong_FromSize_t(replies.size()));
            if (id && id.get() != Py_None) check(PyDict_SetItem(place.get(), id.get(), at.get()));
            replies.push_back(0);
        }
    });
    if (!read || stray) return false;
    if (!serves_limit(kept.comments, asked.comments, static_cast<Py_ssize_t>(replies.size()))) return false;
    return std::all_of(replies.begin(), replies.end(),
                       [&](Py_ssize_t count) { return serves_limit(kept.replies, asked.replies, count); });
}

}  // namespace

KeptComments::KeptComments(State& st, PyObject* module, PyObject* path) : st_(&st), module_(module) {
    const CommentNames& n = st.comment;
    part_ = PartFile(path);
    posts_ = Ref::checked(PyDict_New());
    asked_ = Ref::checked(PyDict_New());
    std::vector<PartFile::Line> lines = part_.lines(st, module, "a file of kept comments");
    Ref post_id, records, asked;
    Py_ssize_t owed = 0;   // comment lines still to come for the post being read
    Py_ssize_t start = 0;  // where that post's lines began
    for (const PartFile::Line& line : lines) {
        PyObject* value = line.value.get();
        if (owed == 0) {
            if (!post_line(n, value, post_id, owed, asked)) refuse(st, name(), "a line names no post");
            records = Ref::checked(PyList_New(0));
            start = line.start;
        } else {
            if (!PyDict_Check(value) || !check(PyDict_Contains(value, n.comment_id)))
                refuse(st, name(), "a line is not a comment");
            check(PyList_Append(records.get(), value));
            --owed;
        }
        if (owed == 0) add(post_id.get(), records.get(), asked.get());
    }
    // A post whose lines were cut short is gathered again; its lines go.
    if (owed > 0) part_.cut_at(start);
}

void KeptComments::add(PyObject* post_id, PyObject* records, PyObject* asked) {
    check(PyDict_SetItem(posts_.get(), post_id, records));
    if (asked)
        check(PyDict_SetItem(asked_.get(), post_id, asked));
    else if (check(PyDict_Contains(asked_.get(), post_id)))
        check(PyDict_DelItem(asked_.get(), post_id));
}

Ref KeptComments::of(PyObject* post_id, const CommentLimits& asked) const {
    Ref records = part_ ? dict_item(posts_.get(), post_id) : Ref();
    if (!records) return {};
    if (Ref kept = dict_item(asked_.get(), post_id)) {
        if (kept.get() == Py_None) return {};
        const CommentLimits limits{PyLong_AsLong(PyTuple_GET_ITEM(kept.get(), 0)),
                                   PyLong_AsLong(PyTuple_GET_ITEM(kept.get(), 1))};
        if (!serves(*st_, limits, asked, records.get())) return {};
    }
    return Ref::checked(PySequence_List(records.get()));
}

Py_ssize_t KeptComments::count() const { return part_ ? count_distinct(posts_.get(), st_->comment.comment_id) : 0; }

void KeptComments::open() {
    part_.open();
}

void KeptComments::keep(PyObject* post_id, PyObject* records, const CommentLimits& asked) {
    if (!part_.is_open()) return;
    const CommentNames& n = st_->comment;
    Ref limits = Ref::checked(PyDict_New());
    check(PyDict_SetItem(limits.get(), n.kept_comments, limit_value(n, asked.comments).get()));
    check(PyDict_SetItem(limits.get(), n.replies, limit_value(n, asked.replies).get()));
    Ref head = Ref::checked(PyDict_New());
    check(PyDict_SetItem(head.get(), n.kept_post, post_id));
    Ref count = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(records)));
    check(PyDict_SetItem(head.get(), n.kept_comments, count.get()));
    check(PyDict_SetItem(head.get(), n.kept_asked, limits.get()));
    Ref lines = Ref::checked(PyList_New(1));
    PyList_SET_ITEM(lines.get(), 0, head.release());
    check(PyList_SetSlice(lines.get(), 1, 1, records));
    part_.append(*st_, module_, lines.get());  // one write a post: workers' posts never mix
    Ref kept = Ref::checked(PySequence_List(records));
    Ref gathered_under = Ref::checked(Py_BuildValue("(ll)", asked.comments, asked.replies));
    add(post_id, kept.get(), gathered_under.get());
}

void KeptComments::finish() { part_.close(true); }

void KeptComments::leave() {
    if (part_) part_.close(PyDict_GET_SIZE(posts_.get()) == 0);
}

}  // namespace tarnwick::harvest
