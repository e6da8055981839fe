// Connections: sqlite3 in autocommit mode with transactions begun by hand
// (BEGIN IMMEDIATE takes the write lock at once, so two writers wait on the
// busy timeout instead of failing on a lock upgrade), WAL so readers never
// block the writer; psycopg 3 likewise in autocommit mode.
#include "harvest/store/connection.h"

#include <string>

namespace tarnwick::harvest {
namespace {

constexpr double kBusySeconds = 60.0;  // how long a writer waits for another's transaction
constexpr long kConnectSeconds = 10;   // how long to wait for a PostgreSQL server

// "?" placeholders as psycopg writes them ("%s"), a literal "%" doubled.
Ref psycopg_text(const char* sql) {
    std::string out;
    for (const char* p = sql; *p; ++p) {
        if (*p == '?') out += "%s";
        else if (*p == '%') out += "%%";
        else out.push_back(*p);
    }
    return Ref::checked(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The text of an error as one line: its lines stripped and joined by spaces.
Ref one_line(PyObject* exc) {
    Ref whole = Ref::checked(PyObject_Str(exc));
    Ref parts = Ref::checked(PyUnicode_Splitlines(whole.get(), 0));
    Ref kept = Ref::checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        Ref part = call_method(PyList_GET_ITEM(parts.get(), i), "strip");
        if (PyUnicode_GET_LENGTH(part.get()) > 0) check(PyList_Append(kept.get(), part.get()));
    }
    if (PyList_GET_SIZE(kept.get()) == 0) return Ref::checked(PyType_GetName(Py_TYPE(exc)));
    return Ref::checked(PyUnicode_Join(text(" ").get(), kept.get()));
}

}  // namespace

Connection::Use::Use(Connection& c) : c_(c) {
    if (c_.mutex_.try_lock()) return;
    Py_BEGIN_ALLOW_THREADS
    c_.mutex_.lock();
    Py_END_ALLOW_THREADS
}

Connection::Connection(State& st, StoreTarget target, bool create) : st_(st), target_(std::move(target)) {
    const char* const* texts = target_.backend == Backend::sqlite ? store_sql::kSqlite : store_sql::kPostgres;
    for (std::size_t i = 0; i < static_cast<std::size_t>(Statement::count); ++i) {
        if (!texts[i]) continue;
        statements_[i] = target_.backend == Backend::sqlite ? Ref::checked(PyUnicode_FromString(texts[i]))
                                                            : psycopg_text(texts[i]);
    }
    if (target_.backend == Backend::sqlite)
        connect_sqlite(create);
    else
        connect_postgresql();
}

Connection::~Connection() {
    if (connection_) {
        ErrorScope pending;
        close();
        PyErr_Clear();
    }
    Py_CLEAR(error_class_);
}

void Connection::close() {
    // The checkpoint under way ends first: the close then finds the WAL's last
    // pages alone to copy. The checkpoints' file goes after the connection.
    std::unique_ptr<Checkpoints> checkpoints = std::move(checkpoints_);
    if (checkpoints) swallow_exception([&] { checkpoints->finish(); });
    if (!connection_) return;
    PyObject* connection = connection_;
    connection_ = nullptr;
    Ref held = Ref::steal(connection);
    swallow_exception([&] { call_method(connection, st_.store.close); });
}

void Connection::connect_sqlite(bool create) {
    Ref sqlite3 = import_attr("sqlite3");
    error_class_ = attr(sqlite3.get(), "Error").release();
    PyObject* path = target_.location.get();
    // A missing file is made only for writing; sqlite3 would make one for a read too.
    if (!create) {
        Ref exists = call_method(import_attr("os.path").get(), "exists", path);
        if (exists.get() != Py_True) raise_reason(st_.harvest_error, "no store at %U", target_.shown.get());
    }
    // The file name as the file system has it: bytes, which sqlite3 takes as they are.
    Ref name = Ref::checked(PyUnicode_EncodeFSDefault(path));
    try {
        connection_ = call_kw(getattr(sqlite3.get(), st_.store.connect).get(), {name.get()},
                              {{st_.store.timeout, kBusySeconds}, {st_.store.isolation_level, Py_None},
                               {st_.store.check_same_thread, Py_False}})
                          .release();
    } catch (const PyErrorSet&) {
        if (!is_database_error()) throw;
        fail("cannot open the store");
    }
    checkpoints_ = std::make_unique<Checkpoints>(st_, getattr(sqlite3.get(), st_.store.connect).get(), name.get(),
                                                 error_class_);
    // The first statement reads the file: a file that is no database fails
    // here. WAL lets readers go on while one process writes; the mode stays
    // with the file.
    try {
        // A new file's pages: 8 KiB hold three records of a post where 4 KiB
        // hold one, so a third less is written to the WAL and the file
        // (bench/bench_store.py: 10-15% less time).
        if (create) call_method(connection_, st_.store.execute, text("PRAGMA page_size = 8192").get());
        call_method(connection_, st_.store.execute, text(create ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode").get());
    } catch (const PyErrorSet&) {
        if (is_database_error() && sqlite_error_name() == "SQLITE_NOTADB") {
            PyErr_Clear();
            raise_reason(st_.harvest_error, "%U is not a tarnwick store (not an SQLite database)", target_.shown.get());
        }
        fail(create ? kWriting : "cannot open the store");
    }
    // NORMAL: a commit is a write to the WAL, synced at checkpoints; a crash
    // of the process loses nothing committed, one of the machine at most the
    // last transactions, never the file. Checkpoints run on a thread of their
    // own (store/checkpoints.h); the writer makes one itself, waiting on its
    // syncs, only when the WAL reaches 10,000 pages (80 MB of a new store's).
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL",
                               "PRAGMA wal_autocheckpoint = 10000"})
        run(text(pragma).get(), nullptr, "cannot open the store");
}

void Connection::connect_postgresql() {
    Ref psycopg;
    if (!swallow_matching(PyExc_ImportError, [&] { psycopg = import_attr("psycopg"); }))
        raise_reason(st_.harvest_error,
                     "a PostgreSQL store needs psycopg: pip install 'tarnwick[postgres]' (for %U)", target_.shown.get());
    error_class_ = attr(psycopg.get(), "Error").release();
    try {
        connection_ = call_kw(getattr(psycopg.get(), st_.store.connect).get(), {target_.location.get()},
                              {{st_.store.autocommit, Py_True}, {st_.store.connect_timeout, kConnectSeconds}})
                          .release();
    } catch (const PyErrorSet&) {
        // psycopg tells a malformed address by ProgrammingError, a refusal by OperationalError.
        if (!is_database_error()) throw;
        fail("cannot open the store");
    }
}

bool Connection::is_database_error() {
    return error_class_ && PyErr_ExceptionMatches(error_class_);
}

std::string Connection::sqlite_error_name() {
    if (target_.backend != Backend::sqlite || !is_database_error()) return {};
    ErrorScope held;  // and set again for the caller
    std::string name;
    swallow_exception([&] {
        Ref value = attr(held.saved(), "sqlite_errorname");
        if (PyUnicode_Check(value.get())) name = PyUnicode_AsUTF8(value.get());
    });
    return name;
}

Ref Connection::error_line() {
    if (!is_database_error()) throw_error_set();
    Ref exc = take_error();
    Ref line = one_line(exc.get());
    return scrub_password(line.get(), target_);
}

void Connection::fail(const char* doing) {
    if (retry_ && target_.backend == Backend::postgresql && is_database_error()) {
        // 40P01: deadlock detected; 40001: serialization failure; 23503: a post
        // taken back while another run's reading, not yet committed, kept it.
        Ref exc = take_error();
        Ref state;
        swallow_matching(PyExc_AttributeError, [&] { state = attr(exc.get(), "sqlstate"); });
        if (state && PyUnicode_Check(state.get())) {
            for (const char* retried : {"40P01", "40001", "23503"})
                if (PyUnicode_CompareWithASCIIString(state.get(), retried) == 0) throw Retry{};
        }
        PyErr_SetRaisedException(exc.release());
    }
    Ref line = error_line();
    raise_reason(st_.harvest_error, "%s %U: %U", doing, target_.shown.get(), line.get());
}

PyObject* Connection::statement(Statement s) {
    PyObject* text = statements_[index(s)].get();
    if (!text) {
        PyErr_SetString(PyExc_SystemError, "a store statement this dialect lacks");
        throw_error_set();
    }
    if (!connection_) {
        PyErr_SetString(PyExc_ValueError, "the store is closed");
        throw_error_set();
    }
    return text;
}

Ref Connection::execute(Statement s, PyObject* params, const char* doing) {
    return run(statement(s), params, doing);
}

void Connection::execute_text(PyObject* sql, const char* doing) {
    if (!connection_) {
        PyErr_SetString(PyExc_ValueError, "the store is closed");
        throw_error_set();
    }
    run(sql, nullptr, doing);
}

Ref Connection::run(PyObject* text, PyObject* params, const char* doing) {
    PyObject* args[] = {connection_, text, params};
    Ref cursor = Ref::steal(PyObject_VectorcallMethod(st_.store.execute, args, params ? 3 : 2, nullptr));
    if (!cursor) {
        if (!is_database_error()) throw_error_set();
        fail(doing);
    }
    return cursor;
}

void Connection::execute_many(Statement s, PyObject* rows, const char* doing) {
    PyObject* text = statement(s);
    // psycopg's executemany is a cursor's; sqlite3's connection has one too.
    Ref cursor = target_.backend == Backend::sqlite ? Ref::borrow(connection_) : call_method(connection_, "cursor");
    PyObject* args[] = {cursor.get(), text, rows};
    Ref done = Ref::steal(PyObject_VectorcallMethod(st_.store.executemany, args, 3, nullptr));
    if (!done) {
        if (!is_database_error()) throw_error_set();
        fail(doing);
    }
}

Ref Connection::fetch_all(Statement s, PyObject* params, const char* doing) {
    Ref cursor = execute(s, params, doing);
    Ref rows = Ref::steal(PyObject_CallMethodNoArgs(cursor.get(), st_.store.fetchall));
    if (!rows) {
        if (!is_database_error()) throw_error_set();
        fail(doing);
    }
    return rows;
}

}  // namespace tarnwick::harvest
