// Reading the attachment elements of a story: each element's attachment
// mapping and media mapping, the same way for every reader.
//
// Defaults of "an empty mapping" are never made when nothing can see them: an
// empty Ref stands for that empty mapping, and a lookup on it gives its default.
#pragma once

#include "core/reading.h"
#include "posts/names.h"
#include "posts/parser.h"

#include <cstdint>
#include <vector>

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

// The attachment elements of a story read once: each mapping element's
// mappings, in order. Made only for plain decoded JSON (an exact list whose
// mapping elements, and their "styles", "attachment" and "media", are exact
// dicts), in a story whose reading runs no code: they give each reader what
// its own reading would, while nothing foreign has run since.
struct Attachments {
    std::vector<ElementMappings> elements;
    std::uint64_t foreign_calls = 0;  // the parser's count when they were read

    // Reads them; false, with nothing kept, when the list is not plain decoded JSON.
    bool read(Parser& p, PyObject* attachments);
    // Whether they still hold what the readers would read.
    bool current(const Parser& p) const { return foreign_calls == p.foreign_calls(); }
};

template <class F>
bool for_each_attachment(const PostNames&, const Attachments& attachments, F&& f) {
    for (const ElementMappings& m : attachments.elements)
        if (f(m)) return true;
    return false;
}

// What _extract_video_data gives, as values (always all three keys).
struct VideoData {
    Ref view_count, video_length, video_url;
    // The mapping, for a reader that is not the parser's own.
    Ref mapping(const PostNames& n) const;
};

// The parser's own _determine_post_type, _extract_video_data and
// _format_attachments over attachments read once.
PyObject* post_type(const PostNames& n, const Attachments& attachments);
VideoData video_data(Parser& p, const Attachments& attachments);
Ref formatted(const PostNames& n, const Attachments& attachments, const VideoData& video);

// The element is a video: its media mapping's "__typename" equals "Video".
inline bool is_video(const PostNames& n, const ElementMappings& m) {
    Ref type_name = get_in(n, m.media.get(), n.typename_);
    return reading::equals_text(type_name.get(), n.Video);
}

}  // namespace tarnwick::posts::media
