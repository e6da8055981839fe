// Checkpoints on a thread: sqlite3 lets the GIL go while a statement runs, so
// the copying and syncing of a checkpoint goes on beside the harvest. A
// PASSIVE checkpoint never waits for a writer nor makes one wait; it copies
// the pages no reader still needs, and the close copies whatever is left.
#include "harvest/store/checkpoints.h"

#include "core/calls.h"

namespace tarnwick::harvest {
namespace {

// Readings between checkpoints. A checkpoint syncs the WAL and the database
// once each; four readings of 25 posts are about 0.6 MB of WAL.
constexpr int kCommitsPerCheckpoint = 4;
constexpr double kBusySeconds = 5.0;  // the thread's connection opening beside other writers

}  // namespace

Checkpoints::Checkpoints(State& st, PyObject* connect, PyObject* file_name, PyObject* error_class)
    : st_(st), connect_(Py_NewRef(connect)), file_name_(Py_NewRef(file_name)), error_class_(Py_NewRef(error_class)) {}

Checkpoints::~Checkpoints() {
    ErrorScope pending;
    swallow_all([&] { finish(); });
    Py_CLEAR(connect_);
    Py_CLEAR(file_name_);
    Py_CLEAR(error_class_);
}

void Checkpoints::committed() {
    if (++commits_ % kCommitsPerCheckpoint != 0) return;
    // A checkpoint that cannot be begun is left to the close, which makes its own.
    Ref tolerated = Ref::checked(PyTuple_Pack(2, error_class_, PyExc_RuntimeError));
    swallow_matching(tolerated.get(), [&] { begin(); });
}

void Checkpoints::begin() {
    if (pending_) {
        if (call_method(pending_, "done").get() != Py_True) return;  // the last one is still under way
        Ref done = Ref::steal(pending_);
        pending_ = nullptr;
        swallow_matching(error_class_, [&] { call_method(done.get(), "result"); });
    }
    if (!connection_) {
        connection_ = call_kw(connect_, {file_name_}, {{st_.store.timeout, kBusySeconds},
                                                      {st_.store.isolation_level, Py_None},
                                                      {st_.store.check_same_thread, Py_False}})
                          .release();
    }
    if (!executor_) {
        Ref executor_class = import_attr("concurrent.futures", "ThreadPoolExecutor");
        executor_ = call_kw(executor_class.get(), {}, {{"max_workers", 1}, {"thread_name_prefix", "tarnwick-store"}})
                        .release();
    }
    // executescript steps the statement to its end: the connection holds no
    // read transaction afterwards that would keep the WAL from starting over.
    Ref run = attr(connection_, "executescript");
    pending_ = call_method(executor_, "submit", run.get(), text("PRAGMA wal_checkpoint(PASSIVE)").get()).release();
}

void Checkpoints::finish() {
    if (pending_) {
        Ref last = Ref::steal(pending_);
        pending_ = nullptr;
        swallow_matching(error_class_, [&] { call_method(last.get(), "result"); });
    }
    if (executor_) {
        Ref executor = Ref::steal(executor_);
        executor_ = nullptr;
        call_method(executor.get(), "shutdown");
    }
    if (connection_) {
        Ref connection = Ref::steal(connection_);
        connection_ = nullptr;
        call_method(connection.get(), st_.store.close);
    }
}

}  // namespace tarnwick::harvest
