// Page information of a story's owning profile, verification and the
// sponsored flag.
#pragma once

#include "core/reading.h"
#include "posts/names.h"
#include "posts/parser.h"

#include <cstdint>

namespace tarnwick::posts::page_info {

// Whether the deep search would find a verified badge in the story, as a walk
// of it found while the call's count of foreign calls stood at foreign_calls.
struct KnownBadge {
    bool found;
    std::uint64_t foreign_calls;
};

// The mapping _extract_page_info(post) gives, as values: an empty Ref is a
// key the mapping lacks.
struct PageInfo {
    Ref profile_id, profile_handle, is_verified, followers, category, intro, profile_picture, cover_photo, website,
        email, creation_time;

    // mapping.get(key, dflt) (dflt NULL: None), key any of the mapping's keys.
    Ref get(const PostNames& n, PyObject* key, PyObject* dflt = nullptr) const;
};

// Reads the page information of `post` as _extract_page_info does. With
// `known`, and while nothing but the parser's own readers has run since it
// was found, the parser's own _detect_verification takes its deep search's
// answer from it.
void read_page_info(Parser& p, PyObject* post, const KnownBadge* known, PageInfo& info);

// _extract_page_info(post): read_page_info's values as the mapping.
Ref page_info_object(Parser& p, PyObject* post, const KnownBadge* known);

// The deep search for a verified badge: true when a mapping anywhere inside
// obj (obj included) has the verified badge type name as its "__typename", or
// holds it under "badge" → "__typename". Mappings and lists are walked in
// place, depth first, in their own order. Past the interpreter's recursion
// limit it raises RecursionError.
bool has_verified_badge(const PostNames& n, PyObject* obj);

}  // namespace tarnwick::posts::page_info
