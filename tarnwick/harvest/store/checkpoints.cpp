// Checkpoints on a thread: sqlite3 lets the GIL go while a statement runs, so
// the copying and syncing of a checkpoint goes on beside the harvest. A
// PASSIVE checkpoint never waits for a writer nor makes one wait; it copies
// the pages no reader still needs, and the close copies whatever is left.
#include "harvest/store/checkpoints.h"

#include "core/calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::harvest {
namespace {

// Readings between checkpoints. A checkpoint syncs the WAL and the database
// once each; four readings of 25 posts are about 0.6 MB of WAL.
constexpr int kCommitsPerCheckpoint = 4;
constexpr double kBusySeconds = 5.0;  // the thread's connection opening beside other writers

// One checkpoint, run by the thread; self: (the connection's executescript,
// the statement, the database file's name as bytes). A checkpoint that stops
// short of the WAL's end leaves the pages it copied unsynced until the next
// one that reaches it, at the close: syncing them here lets the disk write
// them meanwhile, and the close then waits for the last few only
// (bench/bench_store.py: its final sync 75 ms -> a few). A failed sync
// changes nothing: the close's checkpoint syncs the file itself.
PyObject* run_checkpoint(PyObject* self, PyObject*) noexcept {
    return trampoline([&] {
        Ref done = Ref::checked(PyObject_CallOneArg(PyTuple_GET_ITEM(self, 0), PyTuple_GET_ITEM(self, 1)));
        const char* name = PyBytes_AS_STRING(PyTuple_GET_ITEM(self, 2));
        Py_BEGIN_ALLOW_THREADS
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
#ifdef __linux__
            ::fdatasync(fd);
#else
            ::fsync(fd);  // fdatasync is Linux's; elsewhere the whole file
#endif
            ::close(fd);
        }
        Py_END_ALLOW_THREADS
        return Ref::borrow(Py_None);
    });
}

PyMethodDef run_checkpoint_def = {"run_checkpoint", run_checkpoint, METH_NOARGS, nullptr};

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
    Ref script = attr(connection_, "executescript");
    Ref statement = text("PRAGMA wal_checkpoint(PASSIVE)");
    Ref work = Ref::checked(PyTuple_Pack(3, script.get(), statement.get(), file_name_));
    Ref job = Ref::checked(PyCFunction_NewEx(&run_checkpoint_def, work.get(), nullptr));
    pending_ = call_method(executor_, "submit", job.get()).release();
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
