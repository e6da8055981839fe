// The first posts of a timeline, which the site sends inside the page's own
// document as prefetched query results.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

// Appends to documents every GraphQL document found in the JSON script blocks
// (<script type="application/json">) of an HTML text: a mapping with a "data"
// member that is the "result" of a "__bbox" member, at any depth. Blocks that
// are not JSON, and JSON without such results, add nothing.
void prefetched_documents(State& st, PyObject* module, PyObject* html, PyObject* documents);

}  // namespace tarnwick::harvest
