// The time each reading of the log takes, kept with its harvest for the
// benchmark (bench/bench_harvest.py reads it through _round_stats).
#pragma once

#include "harvest/state.h"

#include <chrono>

namespace tarnwick::harvest {

// Nanoseconds of wall time, and of this thread's processor time, which other
// processes on a busy machine do not inflate.
struct Span {
    long long wall = 0, cpu = 0;
};

long long thread_cpu_ns();

// Time spent in a scope, added to a span.
class Timed {
public:
    explicit Timed(Span& total) : total_(total), wall_(Clock::now()), cpu_(thread_cpu_ns()) {}
    ~Timed() {
        total_.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_).count();
        total_.cpu += thread_cpu_ns() - cpu_;
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    Span& total_;
    Clock::time_point wall_;
    long long cpu_;
};

// One reading of the log: the whole, its waits on the browser, the decoding
// of bodies and the parse, and the characters of the bodies read.
struct ReadingTimes {
    Span total, browser, decode, parse;
    Py_ssize_t body_chars = 0;
};

// The readings of one harvest, one row each. Each harvest has its own, so
// that workers harvesting at once do not write over each other's figures.
class HarvestTimes {
public:
    HarvestTimes();
    // One tuple: (total, browser, decode, parse) in nanoseconds of wall time,
    // the same in processor time, then body characters and posts brought.
    void add(const ReadingTimes& times, long posts);
    // Leaves the rows where _round_stats finds them: with this thread, as the
    // last harvest it ran.
    void publish(State& st) const;

private:
    Ref rows_;
};

// The rows the last harvest on this thread published (a new list; empty when none).
Ref last_round_stats(State& st);

}  // namespace tarnwick::harvest
