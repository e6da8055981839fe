// The story walk: the message search and the verified-badge search in one
// depth-first pass over a story's values, fewer instructions than the
// searches one by one (bench/bench_extract.py --instructions).
//
// Every mapping's keys are read once, as the walk enters it: its
// "__typename" for the badge, its "message" while the message search is
// deciding that mapping's answer. The badge search needs no more: a badge
// mapping held under "badge" is itself walked, and its own "__typename"
// names the badge. Once the badge is found, only what the message search
// still reads is walked; once both are settled, the walk stops.
#include "posts/story_walk.h"

#include "core/reading.h"

#include <cstring>
#include <vector>

namespace tarnwick::posts {
namespace {

constexpr const char kWalkDepth[] = " while walking a story";

enum class Kind { scalar, dict, list, foreign };

// Decoded JSON is told by its exact type; anything else is foreign.
inline Kind kind_of(PyObject* v) {
    const PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) return Kind::scalar;
    if (t == &PyDict_Type) return Kind::dict;
    if (t == &PyList_Type) return Kind::list;
    if (v == Py_None || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) return Kind::scalar;
    return Kind::foreign;
}

// An exact str holds the text of an interned name: what a lookup by that name
// in a dict whose keys are all exact str matches. Strings are stored in their
// narrowest kind, so equal texts share kind and length.
inline bool is_name(PyObject* s, PyObject* name) {
    if (s == name) return true;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    return PyUnicode_GET_LENGTH(s) == len && PyUnicode_KIND(s) == kind &&
           std::memcmp(PyUnicode_DATA(s), PyUnicode_DATA(name), std::size_t(len) * std::size_t(kind)) == 0;
}

// A stack on a vector kept from story to story: a push is a store while the
// vector has room, which it seldom lacks after the first story
// (bench/bench_extract.py --instructions).
template <class T>
class Stack {
public:
    explicit Stack(std::vector<T>& room) : room_(room), base_(room.data()), capacity_(room.size()) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return base_[i]; }
    T& back() { return base_[size_ - 1]; }
    void push(const T& value) {
        if (size_ == capacity_) [[unlikely]] {
            room_.resize(capacity_ * 2 + 16);
            base_ = room_.data();
            capacity_ = room_.size();
        }
        base_[size_++] = value;
    }
    void pop() { --size_; }
    void truncate(std::size_t size) { size_ = size; }

private:
    std::vector<T>& room_;
    T* base_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

class StoryWalk {
public:
    StoryWalk(const PostNames& n, WalkRoom& room)
        : n_(n),
          children_(room.children),
          levels_(room.levels),
          typename_length_(PyUnicode_GET_LENGTH(n.typename_)),
          message_length_(PyUnicode_GET_LENGTH(n.message)),
          sections_length_(PyUnicode_GET_LENGTH(n.comet_sections)) {}
    ~StoryWalk() {
        for (std::size_t k = 0; k < entered_; ++k) Py_LeaveRecursiveCall();
    }
    StoryWalk(const StoryWalk&) = delete;
    StoryWalk& operator=(const StoryWalk&) = delete;

    bool run(PyObject* post, StoryFindings& found) {
        if (!enter(post, false, false, true)) return false;
        while (!levels_.empty() && !(badge_ && text_done_)) {
            Level& top = levels_.back();
            if (top.next == top.end) {
                // A level the message search still decides ends without a message.
                if (top.text) deliver(levels_.size() - 1, Py_None, false);
                children_.truncate(top.begin);
                levels_.pop();
                continue;
            }
            const std::size_t at = top.next++;
            PyObject* child = children_[at];
            const bool text_root = levels_.size() == 1 && at == sections_at_;
            // The search goes into a mapping's mappings and lists, and into a list's mappings.
            const bool text = text_root || (top.text && (!top.list || PyDict_CheckExact(child)));
            if (!text && badge_) continue;
            if (!enter(child, text, text_root, false)) return false;
        }
        found.text = Ref::borrow(text_);
        found.verified_badge = badge_;
        return true;
    }

private:
    using Level = WalkRoom::Level;

    // Reads obj's keys and values and pushes its level; false to give up.
    // Inlined into the walk's loop, which calls it once a mapping or list:
    // 1,000 instructions fewer a story (bench/bench_extract.py --instructions).
    [[gnu::always_inline]] inline bool enter(PyObject* obj, bool text, bool text_root, bool root) {
        // Each level counts against the recursion limit as a level of either
        // search would. Nothing else moves the count meanwhile, so a level is
        // counted once for the whole walk, the first time the walk goes that deep.
        if (levels_.size() == entered_) {
            if (Py_EnterRecursiveCall(kWalkDepth)) {
                if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw_error_set();
                PyErr_Clear();
                return false;
            }
            ++entered_;
        }
        const std::size_t begin = children_.size();
        PyObject* message = nullptr;
        bool list = false;
        if (PyDict_CheckExact(obj)) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(obj, &pos, &key, &value)) {
                const Kind kind = kind_of(value);
                if (!PyUnicode_CheckExact(key) || kind == Kind::foreign) return false;
                // Most keys differ from the three names in length alone.
                const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
                if (length == typename_length_ && !badge_ && is_name(key, n_.typename_))
                    badge_ = PyUnicode_CheckExact(value) && is_name(value, n_.verified_badge);
                if (length == message_length_ && text && is_name(key, n_.message)) message = value;
                // A "comet_sections" that is not a mapping or list: the search's answer is None at once.
                if (length == sections_length_ && root && kind != Kind::scalar && is_name(key, n_.comet_sections))
                    sections_at_ = children_.size();
                if (kind != Kind::scalar) children_.push(value);
            }
        } else {
            list = true;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
                PyObject* item = PyList_GET_ITEM(obj, i);
                const Kind kind = kind_of(item);
                if (kind == Kind::foreign) return false;
                if (kind != Kind::scalar) children_.push(item);
            }
        }
        // A level with nothing below it and no message of its own would end
        // at once, its answer None, which only the root hands on: not kept.
        if (children_.size() == begin && !message && !root && !text_root) return true;
        levels_.push(Level{begin, begin, children_.size(), list, text, text_root});
        if (root && sections_at_ == kNone) {
            text_ = Py_None;
            text_done_ = true;
        }
        if (message) {
            PyObject* own = nullptr;
            if (!own_message(message, own)) return false;
            if (own) deliver(levels_.size() - 1, own, true);
        }
        return true;
    }

    // The message held by a mapping's "message" value: its "text" when it is a
    // mapping holding one, the value itself when it is text, else nothing
    // (own stays NULL). False to give up.
    bool own_message(PyObject* message, PyObject*& own) {
        if (PyUnicode_CheckExact(message)) {
            own = message;
            return true;
        }
        if (!PyDict_CheckExact(message)) return kind_of(message) != Kind::foreign;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(message, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || kind_of(value) == Kind::foreign) return false;
            if (is_name(key, n_.text)) own = value;
        }
        return true;
    }

    // Level i's answer is `answer`, found by the level itself (`own`) or
    // below it. The level above takes it when it is truthy, or whatever it is
    // when that level is a list and the message was the element's own; each
    // level that takes it passes it on the same way.
    void deliver(std::size_t i, PyObject* answer, bool own) {
        for (;;) {
            Level& level = levels_[i];
            level.text = false;
            if (level.text_root) {
                text_ = answer;
                text_done_ = true;
                return;
            }
            const Level& parent = levels_[i - 1];
            if (!((own && parent.list) || reading::truthy(answer))) return;
            --i;
            own = false;
        }
    }

    static constexpr std::size_t kNone = ~std::size_t(0);

    const PostNames& n_;
    Stack<PyObject*> children_;  // borrowed: nothing runs that could change the story
    Stack<Level> levels_;
    const Py_ssize_t typename_length_, message_length_, sections_length_;
    std::size_t entered_ = 0;          // levels counted against the recursion limit
    std::size_t sections_at_ = kNone;  // "comet_sections" among the story's children_
    PyObject* text_ = Py_None;         // borrowed from the story
    bool text_done_ = false;
    bool badge_ = false;
};

}  // namespace

bool walk_story(const PostNames& n, PyObject* post, StoryFindings& found, WalkRoom& room) {
    return StoryWalk(n, room).run(post, found);
}

}  // namespace tarnwick::posts
