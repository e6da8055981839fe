// Schema versions: store_info holds the version; the steps of store/sql.h
// lead from each version to the next, all in one transaction with the check.
#include "harvest/store/schema.h"

namespace tarnwick::harvest {
namespace {

using store_sql::kSchemaVersion;

// The tables of a store: another database holding any of them is not ours to write.
constexpr const char* kStoreTables[] = {"runs", "posts", "figures", "comments"};

bool has_table(PyObject* tables, const char* name) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables); ++i) {
        Ref table = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(tables, i), 0));
        if (PyUnicode_Check(table.get()) && PyUnicode_CompareWithASCIIString(table.get(), name) == 0) return true;
    }
    return false;
}

// The version store_info holds; -1 when the database has none.
int read_version(State& st, Connection& connection, PyObject* tables) {
    if (!has_table(tables, "store_info")) return -1;
    Ref rows = connection.fetch_all(Statement::read_version, nullptr, Connection::kReading);
    if (PyList_GET_SIZE(rows.get()) != 1)
        raise_reason(st.harvest_error, "%U is not a tarnwick store (its store_info holds %zd rows, not one)",
                     connection.target().shown.get(), PyList_GET_SIZE(rows.get()));
    Ref value = Ref::checked(PySequence_GetItem(PyList_GET_ITEM(rows.get(), 0), 0));
    const long version = PyLong_Check(value.get()) ? PyLong_AsLong(value.get()) : -1;
    if (version < 0 || version > 1'000'000) {
        PyErr_Clear();
        raise_reason(st.harvest_error, "%U is not a tarnwick store (its version is %R)", connection.target().shown.get(),
                     value.get());
    }
    return static_cast<int>(version);
}

[[noreturn]] void refuse_newer(State& st, Connection& connection, int version) {
    raise_reason(st.harvest_error,
                 "%U was written by a newer tarnwick (store version %d; this one knows up to %d): upgrade tarnwick",
                 connection.target().shown.get(), version, kSchemaVersion);
}

}  // namespace

int ensure_schema(State& st, Connection& connection, bool create) {
    PyObject* shown = connection.target().shown.get();
    {
        // Most opens find the store current: a read, no write lock.
        Connection::Use use(connection);
        Ref tables = connection.fetch_all(Statement::tables, nullptr, "cannot open the store");
        const int version = read_version(st, connection, tables.get());
        if (version == kSchemaVersion) return version;
        if (version > kSchemaVersion) refuse_newer(st, connection, version);
    }
    const store_sql::Step* steps =
        connection.backend() == Backend::sqlite ? store_sql::kSqliteSteps : store_sql::kPostgresSteps;
    int found = 0;
    connection.write([&] {
        if (connection.has(Statement::schema_lock))
            connection.execute(Statement::schema_lock, nullptr, Connection::kWriting);
        // Read again under the lock: another tool may have made or upgraded it meanwhile.
        Ref tables = connection.fetch_all(Statement::tables, nullptr, Connection::kWriting);
        int version = read_version(st, connection, tables.get());
        if (version > kSchemaVersion) refuse_newer(st, connection, version);
        if (version < 0) {
            if (!create) raise_reason(st.harvest_error, "%U holds no tarnwick store", shown);
            // A SQLite file is the store alone; a PostgreSQL database may hold
            // other tables, only not ones with the store's names.
            bool foreign = connection.backend() == Backend::sqlite && PyList_GET_SIZE(tables.get()) > 0;
            for (const char* name : kStoreTables) foreign = foreign || has_table(tables.get(), name);
            if (foreign) raise_reason(st.harvest_error, "%U is not a tarnwick store (it holds other tables)", shown);
            connection.execute(Statement::create_info, nullptr, Connection::kWriting);
            connection.execute(Statement::insert_info, nullptr, Connection::kWriting);
            version = 0;
        }
        found = version;
        for (int v = version; v < kSchemaVersion; ++v) {
            for (int i = 0; i < steps[v].count; ++i) {
                Ref text = Ref::checked(PyUnicode_FromString(steps[v].statements[i]));
                connection.execute_text(text.get(), Connection::kWriting);
            }
            Ref params = Ref::checked(Py_BuildValue("(i)", v + 1));
            connection.execute(Statement::set_version, params.get(), Connection::kWriting);
        }
    });
    return found;
}

}  // namespace tarnwick::harvest
