// Kept comments, read back and appended to.
#include "harvest/comments/kept.h"

#include "harvest/files.h"
#include "harvest/formats.h"

#include <cstring>

namespace tarnwick::harvest {
namespace {

[[noreturn]] void refuse(State& st, PyObject* name, const char* why) {
    raise_reason(st.harvest_error, "%U is not a file of kept comments (%s); it was left as it is", name, why);
}

// The post a line names and how many comment lines follow it, when it is a
// post's line: a mapping with a text or whole-number "tarnwick.post" and a
// count of 0 or more.
bool post_line(const CommentNames& n, PyObject* line, Ref& post_id, Py_ssize_t& count) {
    if (!PyDict_Check(line) || check(PyDict_Contains(line, n.comment_id))) return false;
    post_id = dict_item(line, n.kept_post);
    Ref comments = dict_item(line, n.kept_comments);
    if (!post_id || !(PyUnicode_Check(post_id.get()) || PyLong_CheckExact(post_id.get()))) return false;
    if (!comments || !PyLong_CheckExact(comments.get())) return false;
    count = PyLong_AsSsize_t(comments.get());
    if (count == -1 && PyErr_Occurred()) clear_only(PyExc_OverflowError);
    return count >= 0;
}

}  // namespace

KeptComments::KeptComments(State& st, PyObject* module, PyObject* path) : st_(&st), module_(module) {
    const CommentNames& n = st.comment;
    part_ = PartFile(path);
    posts_ = Ref::checked(PyDict_New());
    ids_ = Ref::checked(PySet_New(nullptr));
    Ref data = part_.read(st);
    if (!data) return;
    const char* bytes = PyBytes_AS_STRING(data.get());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
    Ref json = global(module, st.n.str_json);
    Ref loads = getattr(json.get(), st.n.loads);
    Ref post_id, records;
    Py_ssize_t owed = 0;   // comment lines still to come for the post being read
    Py_ssize_t start = 0;  // where that post's lines began
    Py_ssize_t at = 0;
    while (at < size) {
        if (PyErr_CheckSignals() < 0) throw_error_set();
        const void* end = std::memchr(bytes + at, '\n', static_cast<std::size_t>(size - at));
        if (!end) break;  // a last line a crash cut
        const Py_ssize_t next = static_cast<const char*>(end) - bytes + 1;
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(bytes + at, next - at - 1, "strict"));
        if (!text) {
            clear_only(PyExc_UnicodeDecodeError);
            refuse(st, name(), "not UTF-8 text");
        }
        Ref value = loads_json(loads.get(), text.get());
        if (!value) refuse(st, name(), "a line is not JSON");
        if (owed == 0) {
            if (!post_line(n, value.get(), post_id, owed)) refuse(st, name(), "a line names no post");
            records = Ref::checked(PyList_New(0));
            start = at;
        } else {
            if (!PyDict_Check(value.get()) || !check(PyDict_Contains(value.get(), n.comment_id)))
                refuse(st, name(), "a line is not a comment");
            check(PyList_Append(records.get(), value.get()));
            --owed;
        }
        if (owed == 0) add(post_id.get(), records.get());
        at = next;
    }
    // A post whose lines were cut short is gathered again; its lines go.
    if (owed > 0) part_.cut_at(start);
    else if (at < size) part_.cut_at(at);
}

void KeptComments::add(PyObject* post_id, PyObject* records) {
    check(PyDict_SetItem(posts_.get(), post_id, records));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        Ref id = dict_item(PyList_GET_ITEM(records, i), st_->comment.comment_id);
        const bool keyed = id && id.get() != Py_None &&
                           swallow_matching(PyExc_TypeError, [&] { check(PySet_Add(ids_.get(), id.get())); });
        unkeyed_ += !keyed;
    }
}

Ref KeptComments::of(PyObject* post_id) const { return part_ ? dict_item(posts_.get(), post_id) : Ref(); }

Py_ssize_t KeptComments::count() const { return part_ ? PySet_GET_SIZE(ids_.get()) + unkeyed_ : 0; }

void KeptComments::open() {
    part_.open();
}

void KeptComments::keep(PyObject* post_id, PyObject* records) {
    if (!part_.is_open()) return;
    const CommentNames& n = st_->comment;
    Ref head = Ref::checked(PyDict_New());
    check(PyDict_SetItem(head.get(), n.kept_post, post_id));
    Ref count = Ref::checked(PyLong_FromSsize_t(PyList_GET_SIZE(records)));
    check(PyDict_SetItem(head.get(), n.kept_comments, count.get()));
    Ref lines = Ref::checked(PyList_New(1));
    PyList_SET_ITEM(lines.get(), 0, head.release());
    check(PyList_SetSlice(lines.get(), 1, 1, records));
    part_.append(*st_, module_, lines.get());  // one write a post: workers' posts never mix
    Ref kept = Ref::checked(PySequence_List(records));
    add(post_id, kept.get());
}

void KeptComments::finish() { part_.close(true); }

void KeptComments::leave() {
    if (part_) part_.close(PyDict_GET_SIZE(posts_.get()) == 0);
}

}  // namespace tarnwick::harvest
