// Benchmark figures of a harvest's readings of the log.
#include "harvest/timing.h"

#include <ctime>

namespace tarnwick::harvest {

long long thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

HarvestTimes::HarvestTimes() : rows_(Ref::checked(PyList_New(0))) {}

void HarvestTimes::add(const ReadingTimes& t, long posts) {
    Ref row = Ref::checked(Py_BuildValue("(LLLLLLLLnl)", t.total.wall, t.browser.wall, t.decode.wall, t.parse.wall,
                                         t.total.cpu, t.browser.cpu, t.decode.cpu, t.parse.cpu, t.body_chars, posts));
    check(PyList_Append(rows_.get(), row.get()));
}

void HarvestTimes::publish(State& st) const {
    // The thread's own dict: another thread's harvest cannot replace it.
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (!dict) return;
    check(PyDict_SetItem(dict, st.round.round_stats_key, rows_.get()));
}

Ref last_round_stats(State& st) {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    Ref rows = dict ? dict_item(dict, st.round.round_stats_key) : Ref();
    if (!rows) return Ref::checked(PyList_New(0));
    return Ref::checked(PySequence_List(rows.get()));
}

}  // namespace tarnwick::harvest
