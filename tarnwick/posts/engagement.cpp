// Engagement figures: the UFI feedback mapping, counts and the reactions breakdown.
#include "posts/names.h"
#include "posts/parser.h"

#include "core/instance_of.h"
#include "core/reading.h"

namespace tarnwick::posts {
namespace {

// The keys from a story node down to its UFI feedback mapping.
constexpr PyObject* PostNames::*kUfiPath[] = {
    &PostNames::comet_sections,
    &PostNames::feedback,
    &PostNames::story,
    &PostNames::story_ufi_container,
    &PostNames::story,
    &PostNames::feedback_context,
    &PostNames::feedback_target_with_context,
    &PostNames::comet_ufi_summary_and_actions_renderer,
    &PostNames::feedback,
};

// post.get(k1, {}).get(k2, {})...; a key missing from an exact dict leaves
// only fresh empty mappings to walk, so the walk ends there with a new one.
Ref walk_ufi_path(const PostNames& n, PyObject* post) {
    Ref current = Ref::borrow(post);
    for (auto key : kUfiPath) {
        if (PyDict_CheckExact(current.get())) {
            Ref next = dict_item(current.get(), n.*key);
            if (!next) return Ref::checked(PyDict_New());
            current = std::move(next);
        } else {
            current = reading::get_or_new_dict(n, current.get(), n.*key);
        }
    }
    return current;
}

// obj.get(key, {}) when the result is only looked into: an empty Ref stands
// for the fresh empty mapping an exact dict would hand back.
Ref get_unless_missing(const PostNames& n, PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return dict_item(obj, key);
    return reading::get_or_new_dict(n, obj, key);
}

// int(value)
Ref to_int(PyObject* value) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    return Ref::checked(PyNumber_Long(value));
}

// key.capitalize(); an ASCII str is done here, anything else by its own method.
Ref capitalized(const PostNames& n, PyObject* key) {
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key) && PyUnicode_GET_LENGTH(key) > 0) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
        const Py_UCS1* src = PyUnicode_1BYTE_DATA(key);
        auto lower = [](Py_UCS1 ch) { return Py_UCS1(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
        auto upper = [](Py_UCS1 ch) { return Py_UCS1(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); };
        if (len == 1) return Ref::checked(PyUnicode_FromOrdinal(upper(src[0])));
        Ref out = Ref::checked(PyUnicode_New(len, 127));
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.get());
        dst[0] = upper(src[0]);
        for (Py_ssize_t i = 1; i < len; ++i) dst[i] = lower(src[i]);
        return out;
    }
    return Ref::checked(PyObject_CallMethodNoArgs(key, n.capitalize));
}

void append_entry(const PostNames& n, PyObject* list, PyObject* type, PyObject* count) {
    reading::NewMapping entry;
    entry.set(n.type, type);
    entry.set(n.reaction_count, count);
    check(PyList_Append(list, entry.get()));
}

// One edge of "top_reactions": appends its entry when it names a reaction
// with a positive count.
void add_top_reaction(const PostNames& n, PyObject* reactions, PyObject* edge) {
    if (!is_dict(edge)) return;
    Ref node = get_unless_missing(n, edge, n.node);
    Ref name = node ? reading::get(n, node.get(), n.localized_name) : Ref::borrow(Py_None);
    Ref count = reading::get(n, edge, n.reaction_count);
    if (!reading::truthy(name.get()) || !reading::truthy(count.get())) return;
    try {
        Ref converted = to_int(count.get());
        if (reading::greater_than_zero(converted.get())) append_entry(n, reactions, name.get(), converted.get());
    } catch (const PyErrorSet&) {
        // except (ValueError, TypeError): this edge only.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
    }
}

Ref reactions_breakdown(Parser& p, PyObject* ufi_feedback) {
    const PostNames& n = p.n;
    Ref reactions = Ref::checked(PyList_New(0));

    // Per-type counts under "top_reactions" → "edges".
    if (Ref top = get_unless_missing(n, ufi_feedback, n.top_reactions); top && is_dict(top.get())) {
        Ref edges = PyDict_CheckExact(top.get()) ? dict_item(top.get(), n.edges)
                                                 : reading::get_or_new_list(n, top.get(), n.edges);
        if (edges) {
            reading::for_each_element(edges.get(), [&](PyObject* edge) {
                add_top_reaction(n, reactions.get(), edge);
                return false;
            });
        }
    }

    // "reaction_count" as a mapping from reaction key to count.
    if (PyList_GET_SIZE(reactions.get()) == 0) {
        if (Ref counts = get_unless_missing(n, ufi_feedback, n.reaction_count); counts && is_dict(counts.get())) {
            reading::for_each_item(n, counts.get(), [&](PyObject* key, PyObject* value) {
                if (is_int_or_float(value) && reading::greater_than_zero(value)) {
                    Ref type = capitalized(n, key);
                    Ref count = to_int(value);
                    append_entry(n, reactions.get(), type.get(), count.get());
                }
                return false;
            });
        }
    }

    // "reaction_count" as a single total.
    if (PyList_GET_SIZE(reactions.get()) == 0) {
        Ref raw = reading::get(n, ufi_feedback, n.reaction_count);
        Ref total = p.read(Reader::extract_number, {raw.get()});
        if (reading::truthy(total.get()) && reading::greater_than_zero(total.get()))
            append_entry(n, reactions.get(), n.Count, total.get());
    }
    return reactions;
}

}  // namespace

Ref reader_get_ufi_feedback(Parser& p, PyObject* const* args) {
    Ref feedback;
    if (swallow_exception([&] { feedback = walk_ufi_path(p.n, args[0]); })) return feedback;
    return Ref::checked(PyDict_New());
}

Ref reader_extract_number(Parser& p, PyObject* const* args) {
    const PostNames& n = p.n;
    PyObject* value = args[0];
    if (value == Py_None) return Ref::borrow(Py_None);
    if (is_int_or_float(value)) return Ref::borrow(value);
    if (PyDict_CheckExact(value)) {
        // key in value, then value[key]: one lookup in an exact dict.
        for (PyObject* key : {n.count, n.total_count, n.value})
            if (Ref found = dict_item(value, key)) return found;
    } else if (is_dict(value)) {
        for (PyObject* key : {n.count, n.total_count, n.value})
            if (reading::contains(value, key)) return reading::subscript(value, key);
    }
    return Ref::borrow(Py_None);
}

Ref reader_extract_reactions_breakdown(Parser& p, PyObject* const* args) {
    Ref reactions;
    if (swallow_exception([&] { reactions = reactions_breakdown(p, args[0]); })) return reactions;
    return Ref::checked(PyList_New(0));
}

}  // namespace tarnwick::posts
