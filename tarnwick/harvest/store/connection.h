// One connection to a store through its DB-API module: sqlite3 or psycopg.
// Statements are named (store/sql.h); the connection holds each one's text
// in its own dialect. Every database error becomes a HarvestError of one
// line that names the store and never its password.
#pragma once

#include "core/errors.h"
#include "harvest/store/checkpoints.h"
#include "harvest/store/sql.h"
#include "harvest/store/target.h"

#include <memory>
#include <mutex>

namespace tarnwick::harvest {

using store_sql::Statement;

class Connection {
public:
    // Connects; `create` lets SQLite make a missing file (else: "no store at").
    Connection(State& st, StoreTarget target, bool create);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Backend backend() const { return target_.backend; }
    const StoreTarget& target() const { return target_; }
    bool has(Statement s) const { return statements_[index(s)].get() != nullptr; }

    // Each call translates a database error into a HarvestError beginning
    // with `doing` ("cannot write to the store"). The connection is one
    // object shared by the threads of a run: callers hold a Use meanwhile.
    Ref execute(Statement s, PyObject* params, const char* doing);
    // A statement of the schema's steps, as written (no parameters).
    void execute_text(PyObject* sql, const char* doing);
    void execute_many(Statement s, PyObject* rows, const char* doing);
    Ref fetch_all(Statement s, PyObject* params, const char* doing);

    // f() in one write transaction: committed when it returns, rolled back
    // when it throws (and the error passed on). A transaction the server
    // broke to end a deadlock, or could not serialise, is run again.
    template <class F>
    void write(F&& f) {
        Use use(*this);
        for (int attempt = 1;; ++attempt) {
            retry_ = attempt < kAttempts;
            try {
                execute(Statement::begin_write, nullptr, kWriting);
                f();
                execute(Statement::commit, nullptr, kWriting);
                retry_ = false;
                committed();
                return;
            } catch (const Retry&) {
                swallow_all([&] { execute(Statement::rollback, nullptr, kWriting); });
            } catch (const PyErrorSet&) {
                retry_ = false;
                {
                    ErrorScope failing;
                    swallow_all([&] { execute(Statement::rollback, nullptr, kWriting); });
                }
                throw;
            }
        }
    }

    // The calls of one thread at a time: taken with the GIL let go, so that
    // a thread inside a call (which lets the GIL go itself) can finish it.
    class Use {
    public:
        explicit Use(Connection& c);
        ~Use() { c_.mutex_.unlock(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Connection& c_;
    };

    // A one-line HarvestError from the database error now set: "doing STORE: why".
    [[noreturn]] void fail(const char* doing);
    // The database error now set, if it is one (else thrown on), as one line.
    Ref error_line();
    bool is_database_error();
    // The SQLite result code's name of the error now set ("" otherwise).
    std::string sqlite_error_name();

    void close();

    template <class F>
    void each(F&& f) {
        f(connection_);
        f(error_class_);
        if (checkpoints_) checkpoints_->each(f);
    }

    static constexpr const char* kWriting = "cannot write to the store";
    static constexpr const char* kReading = "cannot read the store";

private:
    struct Retry {};  // thrown through f() when its transaction is to run again
    static constexpr int kAttempts = 5;

    static std::size_t index(Statement s) { return static_cast<std::size_t>(s); }
    void connect_sqlite(bool create);
    void connect_postgresql();
    PyObject* statement(Statement s);
    Ref run(PyObject* sql, PyObject* params, const char* doing);
    // After each commit: a SQLite store's checkpoints go on beside the harvest.
    void committed() {
        if (checkpoints_) checkpoints_->committed();
    }

    State& st_;
    StoreTarget target_;
    PyObject* connection_ = nullptr;   // the DB-API connection
    PyObject* error_class_ = nullptr;  // sqlite3.Error or psycopg.Error
    Ref statements_[static_cast<std::size_t>(Statement::count)];
    std::mutex mutex_;
    bool retry_ = false;  // inside write(), with attempts left
    std::unique_ptr<Checkpoints> checkpoints_;  // a SQLite store's
};

}  // namespace tarnwick::harvest
