// The median wall time of repeated runs, for the benchmarks' figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace pv::bench {

// The median of `runs` timings of `run`, in seconds.
inline double MedianSeconds(int runs, const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace pv::bench
