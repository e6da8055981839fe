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

// _extract_page_info(post). With `known`, and while nothing but this class's
// own method bodies has run since it was found, this class's own
// _detect_verification takes its deep search's answer from it.
Ref page_info_object(Parser& p, PyObject* post, const KnownBadge* known);

// The deep search for a verified badge: true when a mapping anywhere inside
// obj (obj included) has the verified badge type name as its "__typename", or
// holds it under "badge" → "__typename". Mappings and lists are walked in
// place, depth first, in their own order. Past the interpreter's recursion
// limit it raises RecursionError.
bool has_verified_badge(const PostNames& n, PyObject* obj);

}  // namespace tarnwick::posts::page_info
