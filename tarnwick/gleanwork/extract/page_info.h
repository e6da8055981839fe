// Page information of a story's owning profile, verification and the
// sponsored flag.
#pragma once

#include "core/reading.h"
#include "extract/names.h"

namespace tarnwick::page_info {

// The deep search for a verified badge: true when a mapping anywhere inside
// obj (obj included) has the verified badge type name as its "__typename", or
// holds it under "badge" → "__typename". Mappings and lists are walked in
// place, depth first, in their own order. Past the interpreter's recursion
// limit it raises RecursionError.
bool has_verified_badge(const ExtractNames& n, PyObject* obj);

}  // namespace tarnwick::page_info
