// Partial results, read back and appended to.
#include "harvest/partial.h"

#include "harvest/files.h"
#include "harvest/formats.h"
#include "harvest/progress.h"
#include "harvest/resume.h"

#include <string>

namespace tarnwick::harvest {
namespace {

constexpr const char* kPageKey = "tarnwick.page";
constexpr const char* kEndedKey = "tarnwick.page_ended";
constexpr const char* kReasonKey = "reason";

// Raises HarvestError naming the file and the reason; nothing is written to or removed from the
// file.
[[noreturn]] void refuse(State& st, PyObject* name, const char* why) {
    raise_reason(st.harvest_error, "%U is not a file of partial results (%s); it was left as it is", name, why);
}

// A line's text member `key`, or an empty Ref when it has none: a marker
// line is the only kind without a "post_id".
Ref text_member(PyObject* line, const char* key) {
    // A dict holding "post_id" is always a post, even if it also holds a marker key, and a
    // non-dict is never a marker.
    if (!PyDict_Check(line) || PyDict_GetItemString(line, "post_id")) return {};
    Ref value = Ref::borrow(PyDict_GetItemString(line, key));  // borrowed; a str key cannot fail
    // A member that is present but not text counts as missing.
    return value && PyUnicode_Check(value.get()) ? std::move(value) : Ref();
}

Ref marker_line(const char* key, PyObject* page, PyObject* reason = nullptr) {
    Ref line = Ref::checked(PyDict_New());
    check(PyDict_SetItemString(line.get(), key, page));
    if (reason) check(PyDict_SetItemString(line.get(), kReasonKey, reason));
    return line;
}

}  // namespace

// Each page line sets the page for the posts after it, and an ended line stores its reason. Any
// other line must be a usable post that follows a page line. For example, lines "page A, post 1,
// post 2, page B, post 3" give found_ {A: [1, 2], B: [3]}.
PartialResults::PartialResults(State& st, PyObject* module, PyObject* output, PyObject* pages)
    : st_(&st), module_(module) {
    part_ = PartFile(output);
    found_ = Ref::checked(PyDict_New());
    ended_ = Ref::checked(PyDict_New());
    std::vector<PartFile::Line> lines = part_.lines(st, module, "a file of partial results");
    Ref page;
    for (const PartFile::Line& line : lines) {
        PyObject* value = line.value.get();
        if (Ref named = text_member(value, kPageKey)) {
            // A page outside `pages` means another command made the file, so the run stops rather
            // than mixing its posts into this harvest.
            if (!check(PySequence_Contains(pages, named.get())))
                raise_reason(st.harvest_error,
                             "%U holds posts of %U, which this command does not harvest: run the command that "
                             "made it again, or remove the file",
                             name(), named.get());
            page = std::move(named);
            continue;
        }
        if (Ref named = text_member(value, kEndedKey)) {
            Ref reason = text_member(value, kReasonKey);
            if (!reason) refuse(st, name(), "a page's end gives no reason");
            // A later ended line for the same page replaces the earlier reason.
            check(PyDict_SetItem(ended_.get(), named.get(), reason.get()));
            continue;
        }
        // A post before any page line has no page to belong to.
        if (!page || !is_record(st, value)) refuse(st, name(), "a line is not a post");
        if (const char* why = unusable_member(st, value)) refuse(st, name(), why);
        add(page.get(), value);
    }
}

void PartialResults::add(PyObject* page, PyObject* record) {
    // A page's list is made only when its first post arrives, so a page with no posts has no key.
    Ref list = dict_item(found_.get(), page);
    if (!list) {
        list = Ref::checked(PyList_New(0));
        check(PyDict_SetItem(found_.get(), page, list.get()));
    }
    check(PyList_Append(list.get(), record));
}

Ref PartialResults::found(PyObject* page) const {
    // This returns a copy, so a caller that changes the list leaves found_ unchanged.
    if (!part_) return Ref::checked(PyList_New(0));
    Ref list = dict_item(found_.get(), page);
    return list ? Ref::checked(PySequence_List(list.get())) : Ref::checked(PyList_New(0));
}

Ref PartialResults::ended(PyObject* page) const { return part_ ? dict_item(ended_.get(), page) : Ref(); }

// Posts sharing a post_id count once, even if they are kept under different readings or pages.
Py_ssize_t PartialResults::count() const { return part_ ? count_distinct(found_.get(), st_->round.post_id) : 0; }

void PartialResults::open() {
    part_.open();
}

void PartialResults::keep(PyObject* page, PyObject* records) {
    // Nothing is written before open() or for an empty reading, so every page line on disk has
    // posts after it.
    if (!part_.is_open() || PyList_GET_SIZE(records) == 0) return;
    Ref lines = Ref::checked(PyList_New(0));
    Ref head = marker_line(kPageKey, page);
    check(PyList_Append(lines.get(), head.get()));
    // Inserting at index 1 gives [head, post, post, …], which goes out as a single append.
    check(PyList_SetSlice(lines.get(), 1, 1, records));
    part_.append(*st_, module_, lines.get());
    // found_ is updated only after the append returns, so memory never holds posts the file lacks.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) add(page, PyList_GET_ITEM(records, i));
}

void PartialResults::end_page(PyObject* page, PyObject* reason) {
    if (!part_.is_open()) return;
    Ref lines = Ref::checked(PyList_New(1));
    // PyList_SET_ITEM takes over the released reference into the new list's empty slot.
    PyList_SET_ITEM(lines.get(), 0, marker_line(kEndedKey, page, reason).release());
    part_.append(*st_, module_, lines.get());
    check(PyDict_SetItem(ended_.get(), page, reason));
}

// Passing true removes the file.
void PartialResults::finish() { part_.close(true); }

void PartialResults::leave() {
    // The file is removed only when it holds no post and no ended page, so a run that found
    // nothing leaves no empty file.
    if (part_) part_.close(count() == 0 && PyDict_GET_SIZE(ended_.get()) == 0);
}

// For a PartialResults with no file, or comments that are absent or empty, the counts stay 0 and
// text() leaves that part out.
KeptNote KeptNote::of(const PartialResults& partial, const KeptComments* comments) {
    KeptNote note;
    if (partial) {
        note.posts = partial.count();
        note.name = Ref::borrow(partial.name());
    }
    if (comments && *comments) {
        note.comments = comments->count();
        note.comments_name = Ref::borrow(comments->name());
    }
    return note;
}

std::string KeptNote::text() const {
    auto counted = [](Py_ssize_t n, const char* what) {
        // Adds "s" except for one: "1 post", "0 posts", "2 posts".
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string text;
    if (posts > 0 && name) text = counted(posts, "post") + " kept in " + utf8_text(name.get());
    // With posts, this gives "57 posts kept in A and 412 comments in B". Without posts, it gives
    // "412 comments kept in B".
    if (comments > 0 && comments_name)
        text += (text.empty() ? counted(comments, "comment") + " kept in " : " and " + counted(comments, "comment") + " in ") +
                utf8_text(comments_name.get());
    // The result is empty when nothing is kept, so a caller can test it before printing.
    return text.empty() ? text : text + "; run the same command again to continue";
}

}  // namespace tarnwick::harvest
