// CPU time of the process and of each of its threads, read at two moments, so that a test can
// say how much of a core its busiest thread used in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace pv {

// A thread's context switches: those it made itself by waiting (voluntary) and those the
// scheduler made by taking the core from it while it was ready to run (involuntary).
struct ThreadSwitches {
  std::int64_t voluntary = 0;
  std::int64_t involuntary = 0;
};

// What the process had used at one moment.
struct CpuSnapshot {
  std::chrono::steady_clock::time_point at{};
  std::int64_t processNs = 0;                    // user and system time of all threads so far
  std::map<std::uint64_t, std::int64_t> threads;  // each live thread's CPU time so far, by its id
  std::map<std::uint64_t, ThreadSwitches> switches;  // each live thread's switches so far (Linux only)
};

// The process's CPU use between two snapshots.
struct CpuUse {
  std::int64_t wallNs = 0;
  std::int64_t processNs = 0;
  std::int64_t busiestThreadNs = 0;  // the most any one thread used (a thread born in between counts from 0)
  // The busiest thread's switches in the same time; nullopt where the platform counts none.
  std::optional<ThreadSwitches> busiestSwitches;
};

// Reads the process's and every thread's CPU time now. Thread-safe; a thread that ends while it is
// read is left out. Linux: nanosecond clocks of the kernel; Windows: the system's 100 ns counts.
CpuSnapshot TakeCpuSnapshot();

// The CPU time this process has used so far, its ended threads included.
std::int64_t ProcessCpuNs();
// The CPU time the calling thread has used so far.
std::int64_t ThisThreadCpuNs();
// The calling thread's switches so far; nullopt where the platform counts none (Windows).
std::optional<ThreadSwitches> ThisThreadSwitches();
// The switches from `before` to `after`, both of one thread; nullopt when either is unknown.
std::optional<ThreadSwitches> SwitchesBetween(const std::optional<ThreadSwitches>& before,
                                              const std::optional<ThreadSwitches>& after);

// The use between `before` and `after` (taken later). Only threads alive at `after` count
// toward the busiest: a thread that must count reads its own time (ThisThreadCpuNs) before it ends.
// The busiest thread's switches are known when `after` holds its counts.
CpuUse CpuUseBetween(const CpuSnapshot& before, const CpuSnapshot& after);

// The busiest thread's share of one core, 0 when no time passed.
double BusiestThreadShare(const CpuUse& use);

}  // namespace pv
