// A SQLite store's checkpoints, run on a thread of their own while the
// harvest goes on: the pages the readings wrote to the WAL are copied into
// the database and synced between readings, so that closing the store has
// only the last few to copy and sync.
#pragma once

#include "core/errors.h"
#include "harvest/state.h"

namespace tarnwick::harvest {

class Checkpoints {
public:
    // `connect`: sqlite3.connect; `file_name`: the store's file as bytes;
    // `error_class`: sqlite3.Error. All borrowed for the call.
    Checkpoints(State& st, PyObject* connect, PyObject* file_name, PyObject* error_class);
    // Closes the database file it syncs: to be destroyed only once the store's
    // own connections are closed, since closing any descriptor of a file drops
    // every lock the process holds on it, SQLite's too (another process would
    // then take itself for the file's last user and delete the WAL).
    ~Checkpoints();
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    // After each commit: now and then, a checkpoint begun on the thread when
    // none is under way. It never fails the commit that called it.
    void committed();
    // Waits for the checkpoint under way, then ends the thread and its connection.
    void finish();

    template <class F>
    void each(F&& f) {
        f(connect_);
        f(file_name_);
        f(error_class_);
        f(executor_);
        f(connection_);
        f(pending_);
    }

private:
    void begin();

    State& st_;
    PyObject* connect_;
    PyObject* file_name_;
    PyObject* error_class_;
    PyObject* executor_ = nullptr;    // a ThreadPoolExecutor of one thread, made at the first checkpoint
    PyObject* connection_ = nullptr;  // the thread's own connection to the store
    PyObject* pending_ = nullptr;     // the Future of the checkpoint under way
    int commits_ = 0;
    int file_ = -1;  // the database file, opened at the first checkpoint for the thread's syncs
};

}  // namespace tarnwick::harvest
