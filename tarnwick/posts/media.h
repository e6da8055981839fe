// Reading the attachment elements of a story: each element's attachment
// mapping and media mapping, the same way for every reader.
//
// Defaults of "an empty mapping" are never made when nothing can see them: an
// empty Ref stands for that empty mapping, and a lookup on it gives its default.
#pragma once

#include "core/reading.h"
#include "posts/names.h"

namespace tarnwick::posts::media {

// obj.get(key, dflt), where an empty obj is the empty mapping (dflt then).
// dflt is borrowed; NULL means obj.get(key) (None from the empty mapping).
inline Ref get_in(const PostNames& n, PyObject* obj, PyObject* key, PyObject* dflt = nullptr) {
    if (!obj) return Ref::borrow(dflt ? dflt : Py_None);
    return reading::get(n, obj, key, dflt);
}

// obj.get(key, {}): an empty Ref when the result is the new empty default
// (made only when a dict subclass's own get must be given it). An empty obj
// is the empty mapping. A value without get() raises AttributeError.
inline Ref get_mapping_default(const PostNames& n, PyObject* obj, PyObject* key) {
    if (!obj) return {};
    if (PyDict_CheckExact(obj)) return dict_item(obj, key);
    return reading::get_or_new_dict(n, obj, key);
}

// obj.get(key, {}) on a mapping, where a stored value that is not a mapping
// (null included) reads as if the key were missing: a bad picture or
// attachment field costs only itself.
inline Ref mapping_under(const PostNames& n, PyObject* obj, PyObject* key) {
    Ref v = get_mapping_default(n, obj, key);
    if (v && !is_dict(v.get())) return {};
    return v;
}

// An element's "styles" → "attachment" (its attachment mapping) → "media"
// (its media mapping); either may be empty, meaning the empty mapping.
struct ElementMappings {
    Ref attachment;
    Ref media;
};

inline ElementMappings element_mappings(const PostNames& n, PyObject* element) {
    Ref styles = mapping_under(n, element, n.styles);
    Ref attachment = mapping_under(n, styles.get(), n.attachment);
    Ref media = mapping_under(n, attachment.get(), n.media);
    return {std::move(attachment), std::move(media)};
}

// for element in attachments: f(mappings) returns true to stop. A null
// attachment list walks nothing; an element that is not a mapping is skipped.
template <class F>
bool for_each_attachment(const PostNames& n, PyObject* attachments, F&& f) {
    if (attachments == Py_None) return false;
    return reading::for_each_element(attachments, [&](PyObject* element) {
        if (!is_dict(element)) return false;
        ElementMappings m = element_mappings(n, element);
        return f(m);
    });
}

// The element is a video: its media mapping's "__typename" equals "Video".
inline bool is_video(const PostNames& n, const ElementMappings& m) {
    Ref type_name = get_in(n, m.media.get(), n.typename_);
    return reading::equals_text(type_name.get(), n.Video);
}

}  // namespace tarnwick::posts::media
