// Post text (the first message in comet_sections) and its hashtags.
#include "methods.h"

#include "extract/instance_of.h"
#include "extract/reading.h"

#include <cstring>

namespace tarnwick {
namespace {

using extract::is_dict;
using extract::is_list;
using extract::is_str;

// The message held directly by mapping m: its "message" when that is text, or
// the message's "text" when it is a mapping holding one. Returns false when m
// has no such message, and the search goes on below m.
bool own_message(const ExtractNames& n, PyObject* m, Ref& out) {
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

// One level of the search. Deeper levels go through the instance, so an
// override of the method sees every nested mapping and list.
Ref search_sections(Call& c, PyObject* sections) {
    const ExtractNames& n = c.st.extract;
    if (!reading::truthy(sections)) return Ref::borrow(Py_None);
    Ref found;
    if (is_dict(sections)) {
        if (own_message(n, sections, found)) return found;
        reading::for_each_item(n, sections, [&](PyObject*, PyObject* value) {
            if (!is_dict(value) && !is_list(value)) return false;
            Ref result = c.method(Method::extract_text_from_comet_sections, {value});
            if (!reading::truthy(result.get())) return false;
            found = std::move(result);
            return true;
        });
    } else if (is_list(sections)) {
        reading::for_each_element(sections, [&](PyObject* item) {
            if (!is_dict(item)) return false;
            if (own_message(n, item, found)) return true;
            Ref result = c.method(Method::extract_text_from_comet_sections, {item});
            if (!reading::truthy(result.get())) return false;
            found = std::move(result);
            return true;
        });
    }
    return found ? std::move(found) : Ref::borrow(Py_None);
}

// \w of a str pattern: a letter or digit of any script, or the underscore.
inline bool is_word_char(Py_UCS4 ch) {
    if (ch < 128) return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    return Py_UNICODE_ISALNUM(ch);
}

// text[start:end].lower(); an ASCII tag is lower-cased here.
Ref lowered(const ExtractNames& n, PyObject* text, Py_ssize_t start, Py_ssize_t end, bool ascii) {
    if (!ascii) {
        Ref tag = Ref::checked(PyUnicode_Substring(text, start, end));
        return Ref::checked(PyObject_CallMethodNoArgs(tag.get(), n.lower));
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto lower_at = [&](Py_ssize_t i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        return Py_UCS1(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    };
    const Py_ssize_t len = end - start;
    if (len == 1) return Ref::checked(PyUnicode_FromOrdinal(lower_at(start)));
    Ref out = Ref::checked(PyUnicode_New(len, 127));
    Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.get());
    for (Py_ssize_t i = 0; i < len; ++i) dst[i] = lower_at(start + i);
    return out;
}

// [tag.lower() for tag in re.findall(r"#(\w+)", text)] for an exact str,
// without the regular expression engine: each "#" followed by at least one
// word character starts a match, which takes every word character after it;
// the scan resumes after the match.
Ref hashtags_of_text(const ExtractNames& n, PyObject* text) {
    Ref tags = Ref::checked(PyList_New(0));
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    while (i < len) {
        if (kind == PyUnicode_1BYTE_KIND) {
            const auto* bytes = static_cast<const Py_UCS1*>(data);
            const void* hash = std::memchr(bytes + i, '#', size_t(len - i));
            if (!hash) break;
            i = static_cast<const Py_UCS1*>(hash) - bytes;
        } else {
            while (i < len && PyUnicode_READ(kind, data, i) != '#') ++i;
            if (i == len) break;
        }
        const Py_ssize_t start = i + 1;
        Py_ssize_t end = start;
        bool ascii = true;
        for (; end < len; ++end) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, end);
            if (!is_word_char(ch)) break;
            ascii = ascii && ch < 128;
        }
        if (end > start) {
            Ref tag = lowered(n, text, start, end, ascii);
            check(PyList_Append(tags.get(), tag.get()));
        }
        i = end;
    }
    return tags;
}

// The module-level re still resolves re.findall to the function imported with it.
bool findall_is_imported(const ModuleState& st, PyObject* re) {
    if (!PyModule_CheckExact(re)) return false;
    Ref findall = dict_item(PyModule_GetDict(re), st.core.findall);
    return findall.get() == st.imported_findall;
}

}  // namespace

Ref method_extract_text_from_comet_sections(Call& c, PyObject* const* args) {
    RecursionGuard guard(" while searching comet_sections");
    return search_sections(c, args[0]);
}

Ref method_extract_hashtags(Call& c, PyObject* const* args) {
    const ExtractNames& n = c.st.extract;
    PyObject* text = args[0];
    if (!reading::truthy(text)) return Ref::checked(PyList_New(0));
    Ref re = c.global(c.st.core.re);
    if (PyUnicode_CheckExact(text) && findall_is_imported(c.st, re.get())) return hashtags_of_text(n, text);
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

}  // namespace tarnwick
