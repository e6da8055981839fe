// Post text (the first message in comet_sections) and its hashtags.
#include "posts/names.h"
#include "posts/parser.h"

#include "core/instance_of.h"
#include "core/reading.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <vector>

namespace tarnwick::posts {
namespace {

// The message held directly by mapping m: its "message" when that is text, or
// the message's "text" when it is a mapping holding one. Returns false when m
// has no such message, and the search goes on below m.
bool own_message(const PostNames& n, PyObject* m, Ref& out) {
    if (!reading::contains(m, n.message)) return false;
    Ref msg = reading::subscript(m, n.message);
    if (is_dict(msg.get()) && reading::contains(msg.get(), n.text)) {
        out = reading::subscript(msg.get(), n.text);
        return true;
    }
    if (is_str(msg.get())) {
        out = std::move(msg);
        return true;
    }
    return false;
}

// A value that the search descends into. Decoded JSON is settled by its exact
// type without running any code; other objects get the full isinstance.
inline bool is_container(PyObject* o) {
    const PyTypeObject* t = Py_TYPE(o);
    if (t == &PyDict_Type || t == &PyList_Type) return true;
    if (o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type)
        return false;
    return is_dict(o) || is_list(o);
}

constexpr const char kSearchDepth[] = " while searching comet_sections";

// The search, written as a recursive method (each nested mapping and list is
// searched by self._extract_text_from_comet_sections, so an override sees
// every one), run as a loop over an explicit stack of levels: a deep story
// costs heap, not C stack. A nested search whose lookup finds this class's
// own method becomes a new level; an override is called through the
// interpreter. Each level counts against the interpreter's recursion limit,
// as a call of the method would.
class TextSearch {
public:
    explicit TextSearch(Parser& p) : p_(p), n_(p.n) {}
    ~TextSearch() {
        for (std::size_t k = 0; k < levels_.size(); ++k) Py_LeaveRecursiveCall();
    }
    TextSearch(const TextSearch&) = delete;
    TextSearch& operator=(const TextSearch&) = delete;

    Ref run(PyObject* sections) {
        Ref result;
        if (enter(sections, result)) return result;
        for (;;) {
            Ref child;
            result.reset();
            if (next_child(levels_.back(), child, result)) {
                // The level is done: its message, or None.
                if (!result) result = Ref::borrow(Py_None);
            } else if (p_.own(Reader::extract_text_from_comet_sections)) {
                if (!enter(child.get(), result)) continue;
                // The nested level ended at once; its result goes to this one.
                if (!reading::truthy(result.get())) continue;
            } else {
                result = p_.read(Reader::extract_text_from_comet_sections, {child.get()});
                if (!reading::truthy(result.get())) continue;
            }
            // Leave the level with `result`; each level above that receives a
            // truthy result ends with it too.
            for (;;) {
                leave();
                if (levels_.empty()) return result;
                if (!reading::truthy(result.get())) break;
            }
        }
    }

private:
    struct Level {
        Ref obj;
        Ref iterator;          // for anything but an exact dict or list
        bool list_rule;        // items must be mappings, and may hold the message themselves
        Py_ssize_t pos = 0;    // exact dict: PyDict_Next position; exact list: index
        Py_ssize_t size = 0;   // exact dict: size when the walk began
        Py_ssize_t remaining = 0;
    };

    // Starts the search of `sections` one level down. Returns true when that
    // level ends at once, with `result` set; otherwise the level is pushed.
    bool enter(PyObject* sections, Ref& result) {
        if (Py_EnterRecursiveCall(kSearchDepth)) throw_error_set();
        try {
            Level level{Ref::borrow(sections), {}, false};
            bool pushed = false;
            if (!reading::truthy(sections)) {
                result = Ref::borrow(Py_None);
            } else if (PyDict_CheckExact(sections)) {
                if (!own_message(n_, sections, result)) {
                    level.size = level.remaining = PyDict_GET_SIZE(sections);
                    pushed = true;
                }
            } else if (is_dict(sections)) {
                if (!own_message(n_, sections, result)) {
                    Ref items = Ref::checked(PyObject_CallMethodNoArgs(sections, n_.items));
                    level.iterator = Ref::checked(PyObject_GetIter(items.get()));
                    pushed = true;
                }
            } else if (is_list(sections)) {
                level.list_rule = true;
                if (!PyList_CheckExact(sections)) level.iterator = Ref::checked(PyObject_GetIter(sections));
                pushed = true;
            } else {
                result = Ref::borrow(Py_None);
            }
            if (!pushed) {
                Py_LeaveRecursiveCall();
                return true;
            }
            levels_.push_back(std::move(level));
            return false;
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
    }

    void leave() {
        levels_.pop_back();
        Py_LeaveRecursiveCall();
    }

    // The next value of the level to search below (false, `child` set), or
    // the end of the level (true): `found` set when an item of a list held
    // the message itself.
    bool next_child(Level& level, Ref& child, Ref& found) {
        if (level.list_rule) {
            for (;;) {
                Ref item;
                if (level.iterator) {
                    item = Ref::steal(PyIter_Next(level.iterator.get()));
                    if (!item) {
                        if (PyErr_Occurred()) throw_error_set();
                        return true;
                    }
                } else {
                    if (level.pos >= PyList_GET_SIZE(level.obj.get())) return true;
                    item = Ref::borrow(PyList_GET_ITEM(level.obj.get(), level.pos++));
                }
                if (!is_dict(item.get())) continue;
                if (own_message(n_, item.get(), found)) return true;
                child = std::move(item);
                return false;
            }
        }
        if (level.iterator) {
            // for key, value in sections.items()
            while (Ref pair = Ref::steal(PyIter_Next(level.iterator.get()))) {
                Ref seq = Ref::checked(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
                if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
                    PyErr_SetString(PyExc_ValueError, "expected a key and a value");
                    throw_error_set();
                }
                Ref value = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
                if (is_container(value.get())) {
                    child = std::move(value);
                    return false;
                }
            }
            if (PyErr_Occurred()) throw_error_set();
            return true;
        }
        // for key, value in sections.items() over an exact dict, without
        // holding the values that are passed over (testing an exact type runs
        // no code), and with the checks of the dict iterator against changes
        // made meanwhile.
        PyObject* sections = level.obj.get();
        for (;;) {
            if (PyDict_GET_SIZE(sections) != level.size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw_error_set();
            }
            PyObject *k, *v;
            if (!PyDict_Next(sections, &level.pos, &k, &v)) return true;
            if (level.remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                throw_error_set();
            }
            const PyTypeObject* t = Py_TYPE(v);
            if (t != &PyDict_Type && t != &PyList_Type &&
                (v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
                 t == &PyFloat_Type))
                continue;
            Ref value = Ref::borrow(v);
            if (is_container(value.get())) {
                child = std::move(value);
                return false;
            }
        }
    }

    Parser& p_;
    const PostNames& n_;
    std::vector<Level> levels_;
};

// \w of a str pattern: a letter or digit of any script, or the underscore.
constexpr auto kAsciiWord = [] {
    std::array<bool, 128> word{};
    for (int ch = 0; ch < 128; ++ch)
        word[ch] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    return word;
}();

inline Py_UCS1 ascii_lower(Py_UCS4 ch) { return Py_UCS1(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); }

// tag.lower() for the tag chars[0:len]: an ASCII tag is lower-cased here, any
// other by str.lower itself.
template <class Char>
Ref lowered(const PostNames& n, const Char* chars, Py_ssize_t len, bool ascii) {
    if (!ascii) {
        constexpr int kind = sizeof(Char) == 1 ? PyUnicode_1BYTE_KIND
                             : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                                 : PyUnicode_4BYTE_KIND;
        Ref tag = Ref::checked(PyUnicode_FromKindAndData(kind, chars, len));
        return Ref::checked(PyObject_CallMethodNoArgs(tag.get(), n.lower));
    }
    if (len == 1) return Ref::checked(PyUnicode_FromOrdinal(ascii_lower(chars[0])));
    Ref out = Ref::checked(PyUnicode_New(len, 127));
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.get());
    for (Py_ssize_t i = 0; i < len; ++i) dst[i] = ascii_lower(chars[i]);
    return out;
}

// [tag.lower() for tag in re.findall(r"#(\w+)", text)] over the characters of
// an exact str, without the regular expression engine: each "#" followed by at
// least one word character starts a match, which takes every word character
// after it; the scan resumes after the match.
template <class Char>
Ref hashtags_of_chars(const PostNames& n, const Char* chars, Py_ssize_t len) {
    struct Match {
        Py_ssize_t start, end;
        bool ascii;
    };
    // Most texts hold a few tags: a heap buffer only for many.
    Match inline_matches[32];
    std::vector<Match> more;
    Py_ssize_t count = 0;
    auto add = [&](Match m) {
        if (count < 32) {
            inline_matches[count] = m;
        } else {
            if (more.empty()) more.assign(inline_matches, inline_matches + 32);
            more.push_back(m);
        }
        ++count;
    };
    Py_ssize_t i = 0;
    while (i < len) {
        if constexpr (sizeof(Char) == 1) {
            const void* hash = std::memchr(chars + i, '#', size_t(len - i));
            if (!hash) break;
            i = static_cast<const Char*>(hash) - chars;
        } else if constexpr (sizeof(Char) == sizeof(wchar_t)) {
            // Texts with emoji are stored four bytes a character: the C
            // library's wide search (bench/bench_extract.py --instructions).
            const wchar_t* hash =
                std::wmemchr(reinterpret_cast<const wchar_t*>(chars) + i, L'#', std::size_t(len - i));
            if (!hash) break;
            i = hash - reinterpret_cast<const wchar_t*>(chars);
        } else {
            while (i < len && chars[i] != '#') ++i;
            if (i == len) break;
        }
        const Py_ssize_t start = i + 1;
        Py_ssize_t end = start;
        bool ascii = true;
        for (; end < len; ++end) {
            const Py_UCS4 ch = chars[end];
            if (ch < 128) {
                if (!kAsciiWord[ch]) break;
            } else if (Py_UNICODE_ISALNUM(ch)) {
                ascii = false;
            } else {
                break;
            }
        }
        if (end > start) add({start, end, ascii});
        i = end;
    }
    const Match* matches = count > 32 ? more.data() : inline_matches;
    Ref tags = Ref::checked(PyList_New(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        const Match& m = matches[k];
        PyList_SET_ITEM(tags.get(), k, lowered(n, chars + m.start, m.end - m.start, m.ascii).release());
    }
    return tags;
}

Ref hashtags_of_text(const PostNames& n, PyObject* text) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return hashtags_of_chars(n, PyUnicode_1BYTE_DATA(text), len);
        case PyUnicode_2BYTE_KIND: return hashtags_of_chars(n, PyUnicode_2BYTE_DATA(text), len);
        default: return hashtags_of_chars(n, PyUnicode_4BYTE_DATA(text), len);
    }
}

// The module-level re still resolves re.findall to the function imported with it.
bool findall_is_imported(const PostState& st, PyObject* re) {
    if (!PyModule_CheckExact(re)) return false;
    Ref findall = dict_item(PyModule_GetDict(re), st.n.findall);
    return findall.get() == st.findall;
}

}  // namespace

Ref reader_extract_text_from_comet_sections(Parser& p, PyObject* const* args) {
    return TextSearch(p).run(args[0]);
}

Ref reader_extract_hashtags(Parser& p, PyObject* const* args) {
    const PostNames& n = p.n;
    PyObject* text = args[0];
    if (!reading::truthy(text)) return Ref::checked(PyList_New(0));
    Ref re = p.re();
    if (PyUnicode_CheckExact(text) && findall_is_imported(p.st, re.get())) return hashtags_of_text(n, text);
    p.count_foreign_call();
    Ref findall = getattr(re.get(), n.findall);
    Ref found = Ref::checked(PyObject_CallFunctionObjArgs(findall.get(), n.hashtag_pattern, text, nullptr));
    Ref tags = Ref::checked(PyList_New(0));
    reading::for_each_element(found.get(), [&](PyObject* tag) {
        Ref lower = Ref::checked(PyObject_CallMethodNoArgs(tag, n.lower));
        check(PyList_Append(tags.get(), lower.get()));
        return false;
    });
    return tags;
}

}  // namespace tarnwick::posts
