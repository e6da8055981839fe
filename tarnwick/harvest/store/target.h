// Where a store lives: a file (a path, or sqlite:///path) or a PostgreSQL
// database (postgresql://...), and how to name it without its password.
#pragma once

#include "harvest/state.h"

namespace tarnwick::harvest {

enum class Backend { sqlite, postgresql };

struct StoreTarget {
    Backend backend = Backend::sqlite;
    Ref location;  // sqlite: the file's path; postgresql: the address as given
    Ref shown;     // the path, or the address with its password hidden
    Ref password;  // the address's password (empty: none), kept out of every message
};

// TARGET as --db takes it: "sqlite:///" followed by a path (sqlite:///store.db
// is relative, sqlite:////var/store.db absolute), "postgresql://..." or
// "postgres://...", else a file path. HarvestError for another scheme.
StoreTarget parse_store_target(State& st, PyObject* text);

// The address with the password of its user part, and a password= item of
// its query, replaced by "***". Anything else as it stands.
Ref hide_password(PyObject* address);

// text with every occurrence of the password (as given and percent-decoded)
// replaced by "***".
Ref scrub_password(PyObject* text, const StoreTarget& target);

}  // namespace tarnwick::harvest
