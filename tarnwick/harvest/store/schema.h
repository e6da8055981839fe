// The store's tables: made on first use, upgraded in place by a newer tool,
// refused by an older one.
#pragma once

#include "harvest/store/connection.h"

namespace tarnwick::harvest {

// Brings the store to this tool's schema version and returns the version it
// had. `create`: an empty database becomes a store (else "holds no store").
// HarvestError, in one line, for a database that holds other tables, a store
// of a newer version, or one that cannot be written.
int ensure_schema(State& st, Connection& connection, bool create);

}  // namespace tarnwick::harvest
