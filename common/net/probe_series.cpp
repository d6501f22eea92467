// The series summary and the TCP connect series.
#include "common/net/probe_series.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/net/net_probe.h"

namespace pv {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Reduces probe times to loss and spread figures, and runs timed TCP connects on overlapping
// threads. Summarize makes two passes, since the deviation needs the finished mean. ConnectSeries
// gives each connect a slot in a heap block guarded by one mutex; its thread fills that slot,
// shortening a failure through ConnectFailureReason, and the caller gets a copy.
SeriesSummary Summarize(const ProbeTimes& times) {
  SeriesSummary s;
  s.sent = static_cast<int>(times.size());
  double sum = 0;
  for (const auto& t : times) {
    if (!t) continue;
    // The first answer seeds both bounds; min starts at 0, so a plain comparison would never
    // replace it.
    if (s.received == 0 || *t < s.min) s.min = *t;
    if (s.received == 0 || *t > s.max) s.max = *t;
    ++s.received;
    sum += static_cast<double>(t->count());
  }
  if (s.sent > 0) s.lossPercent = (s.sent - s.received) * 100.0 / s.sent;
  if (s.received == 0) return s;
  const double mean = sum / s.received;
  double squares = 0;
  for (const auto& t : times) {
    // For 1, 2, 3 and 4 ms the mean is 2.5 and the squares add up to 5, giving sqrt(5 / 4), about
    // 1.118 ms.
    if (t) squares += (static_cast<double>(t->count()) - mean) * (static_cast<double>(t->count()) - mean);
  }
  s.avg = nanoseconds(std::llround(mean));
  s.mdevNs = std::sqrt(squares / s.received);
  return s;
}

std::string ConnectFailureReason(const std::string& error) {
  size_t colon = error.rfind(": ");
  std::string last = colon == std::string::npos ? error : error.substr(colon + 2);
  if (last == "connection refused") return "refused";
  if (last == "i/o timeout" || last == "connection timed out") return "timed out";
  return last;
}

std::vector<ConnectOutcome> ConnectSeries(const std::string& address, const SeriesPlan& plan,
                                          const SeriesStop& stop) {
  // Shared with the connect threads, which may outlive a wait that gave up on them.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ConnectOutcome> outcomes;
    int running = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.reserve(static_cast<size_t>(plan.count));
  const auto limit = plan.window;
  auto connectInto = [shared, address, limit](size_t slot) {
    auto elapsed = TcpConnect(address, limit);
    std::lock_guard lock(shared->mu);
    ConnectOutcome& out = shared->outcomes[slot];
    if (elapsed.ok()) {
      out.time = *elapsed;
    } else {
      out.reason = ConnectFailureReason(elapsed.message());
    }
    --shared->running;
    shared->cv.notify_all();
  };

  const auto start = Clock::now();
  auto stopped = [&] { return stop && stop(); };
  std::unique_lock lock(shared->mu);
  for (int i = 0; i < plan.count && !stopped(); ++i) {
    const auto due = start + i * plan.interval;
    while (Clock::now() < due && !stopped()) {
      // Waiting releases the mutex, so running connects can record their outcomes meanwhile.
      shared->cv.wait_until(lock, std::min(due, Clock::now() + std::chrono::milliseconds(250)));
    }
    if (Clock::now() < due) break;  // stopped while waiting
    shared->outcomes.emplace_back();
    // Counted before the thread exists, so the final wait cannot see 0 while a connect has yet to
    // begin.
    ++shared->running;
    const size_t slot = shared->outcomes.size() - 1;
    // connectInto takes this mutex itself; the fallback call below would deadlock if it were still
    // held.
    lock.unlock();
    try {
      std::thread(connectInto, slot).detach();
    } catch (const std::system_error&) {
      connectInto(slot);  // no thread to spare: this connect runs here, the schedule slips
    }
    lock.lock();
  }
  // Every connect ends within its limit; the margin only guards against one that does not.
  const auto last = Clock::now() + limit + std::chrono::seconds(2);
  shared->cv.wait_until(lock, last, [&] { return shared->running == 0; });
  // Copied under the lock, not moved: a late thread still indexes its slot in the shared vector.
  std::vector<ConnectOutcome> outcomes = shared->outcomes;
  for (ConnectOutcome& o : outcomes) {
    if (!o.time && o.reason.empty()) o.reason = "timed out";  // still running past its limit
  }
  return outcomes;
}

}  // namespace pv
