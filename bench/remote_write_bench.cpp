// Remote write under load: results pushed at a steady rate through the call the server's result
// path makes (RemoteWriter::Push, as the dispatch does for every final record), delivered to a
// real receiver from Debian, with the receiver stopped for a while in the middle. Prints the
// ingest delay (push to the receiver's 2xx) by percentile, the queue's peak, the drain after the
// outage, and the samples the receiver holds against those pushed.
//   remote_write_bench [--rate 1000] [--seconds 600] [--outage-at 150] [--outage 300]
//                      [--pairs 100] [--receiver victoria-metrics|prometheus] [--queue-mib 256]
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/remote/remote_writer.h"
#include "server/testing/metric_receiver.h"

using namespace pv;
using namespace std::chrono;

namespace {

// With the defaults 600,000 results are pushed in ten minutes, and the receiver is away from
// second 150 to second 450, which leaves 150 s of pushing in which the queue can catch up.
struct Options {
  int rate = 1000, seconds = 600, outageAt = 150, outage = 300, pairs = 100, queueMiB = 256;
  test::Receiver::Kind receiver = test::Receiver::kVictoriaMetrics;
};

// Reads the arguments in steps of two, a name and then its value. A value that is not a number
// becomes 0 through atoi, and an unknown name ends the program with status 2.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--receiver") {
      // Any value other than "prometheus" selects VictoriaMetrics.
      o.receiver = value == "prometheus" ? test::Receiver::kPrometheus : test::Receiver::kVictoriaMetrics;
      continue;
    }
    const int v = std::atoi(value.c_str());
    if (name == "--rate") o.rate = v;
    else if (name == "--seconds") o.seconds = v;
    else if (name == "--outage-at") o.outageAt = v;
    else if (name == "--outage") o.outage = v;
    else if (name == "--pairs") o.pairs = v;
    else if (name == "--queue-mib") o.queueMiB = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Nearest-rank percentile: the smallest value that at least p percent of the values do not exceed.
// For five values p50 gives ceil(2.5) = 3, the third smallest, and p100 the largest. The vector is
// taken by value because sorting must not reorder the caller's; an empty one gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  // The rank counts from 1, so p = 0 is raised to rank 1 before the step to an index.
  return v[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Both factors are widened before multiplying, so a long run at a high rate does not overflow
  // int.
  const std::size_t total = static_cast<std::size_t>(o.rate) * static_cast<std::size_t>(o.seconds);
  test::Receiver receiver(o.receiver, test::FreeLoopbackPort());
  if (!receiver.Start()) {
    std::fprintf(stderr, "the receiver did not start:\n%s\n", receiver.Log().c_str());
    return 1;
  }
  // Declared before the writer and so destroyed after it: the queue's folder outlives the writer
  // that uses it.
  test::TempFolder queueFolder("pathvane-rw-bench-");

  // Both are indexed by push number and sized up front, so the delivery callback never meets a
  // reallocation. A default time point in deliveredAt means not delivered.
  std::vector<steady_clock::time_point> pushedAt(total), deliveredAt(total);
  server::RemoteWriter writer;
  // Set before Start, so no delivery goes unrecorded. The sequence numbers serve directly as
  // indexes: first = 2000 with count = 500 stamps results 2000 to 2499 with one and the same time.
  writer.onDelivered = [&](std::uint64_t first, std::size_t count) {
    const auto now = steady_clock::now();
    for (std::size_t i = 0; i < count && first + i < total; ++i) deliveredAt[first + i] = now;
  };
  server::RemoteWriteSettings s;
  s.url = receiver.WriteURL();
  s.queue.folder = queueFolder.path();
  // Widened before the shift, since 2048 MiB and more would not fit an int. The default 256 gives
  // 268,435,456 bytes.
  s.queue.maxBytes = static_cast<std::uint64_t>(o.queueMiB) << 20;
  if (Status st = writer.Start(s); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }

  // The producer: one result every 1/rate s, the pairs in turn, each stamped with the wall-clock
  // time it was due (so that no two results of a pair share a millisecond, whatever the pace).
  // The receiver is stopped and started again by a thread of its own, so the pushes keep time.
  std::atomic<std::uint64_t> peakBytes{0};
  const auto start = steady_clock::now();
  const auto wallStart = system_clock::now();
  const auto outageStart = start + seconds(o.outageAt), outageEnd = outageStart + seconds(o.outage);
  // The outage thread sets this last, after the receiver's start, so the producer looks for the
  // catch-up only from then on.
  std::atomic<bool> restarted{o.outage == 0};
  // This and waitingWhenBack are plain variables: the outage thread writes them, and the main
  // thread reads them only after the join.
  steady_clock::time_point backAt{};
  std::uint64_t waitingWhenBack = 0;
  std::atomic<bool> receiverFailed{false};
  std::thread outage;
  if (o.outage > 0) {
    outage = std::thread([&] {
      std::this_thread::sleep_until(outageStart);
      receiver.Stop();
      std::fprintf(stderr, "receiver stopped at %d s\n", o.outageAt);
      std::this_thread::sleep_until(outageEnd);
      if (!receiver.Start()) receiverFailed = true;
      backAt = steady_clock::now();
      waitingWhenBack = writer.Counts().waiting;
      std::fprintf(stderr, "receiver started again at %d s with %llu results waiting\n", o.outageAt + o.outage,
                   static_cast<unsigned long long>(waitingWhenBack));
      restarted = true;
    });
  }
  steady_clock::time_point caughtUpAt{};  // less than a second of results waiting again
  for (std::size_t i = 0; i < total; ++i) {
    // Counted from the common start and not from the previous push, so delays do not add up: at
    // 1000/s result 1500 is due at 1.5 s, and a producer that is late pushes without sleeping
    // until it is back on time.
    const auto offset = nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / o.rate));
    std::this_thread::sleep_until(start + offset);
    server::JobInfo job;
    job.Type = "ping";
    job.State = "completed";
    // With 100 pairs, result 157 belongs to pair 57: source 8, destination host-57.lab. The pairs
    // share at most ten sources.
    job.Source = std::to_string(1 + (i % static_cast<std::size_t>(o.pairs)) % 10) + " (agent)";
    job.Destination = "host-" + std::to_string(i % static_cast<std::size_t>(o.pairs)) + ".lab";
    job.Port = "N/A";
    // Runs from 1.00 to 10.96 ms and starts over after 997 results.
    job.RTT = std::to_string(1 + static_cast<double>(i % 997) / 100) + " ms";
    job.Status = i % 50 == 0 ? "failed" : "success";
    if (job.Status == "failed") job.RTT = "N/A";
    job.Updated = server::FormatJobTime(wallStart + duration_cast<system_clock::duration>(offset));
    // Taken before Push, so the delay includes the call itself and the entry is set before its
    // delivery can be reported.
    pushedAt[i] = steady_clock::now();
    writer.Push(job);
    // The queue is sampled once in 1000 pushes, so the peak is the highest sample, and the
    // catch-up time is as coarse.
    if (i % 1000 == 0) {
      const server::RemoteWriteCounts now = writer.Counts();
      peakBytes = std::max<std::uint64_t>(peakBytes, now.bytes);
      if (restarted && o.outage > 0 && caughtUpAt == steady_clock::time_point{} &&
          now.waiting < static_cast<std::uint64_t>(o.rate))
        caughtUpAt = steady_clock::now();
    }
  }
  // An outage that outlasts the pushes is waited for here.
  if (outage.joinable()) outage.join();
  if (receiverFailed) {
    std::fprintf(stderr, "the receiver did not start again\n");
    return 1;
  }
  const auto produced = steady_clock::now();
  // Gives up after ten minutes, so a queue that never empties cannot hang the run.
  while (writer.Counts().waiting > 0 && steady_clock::now() - produced < minutes(10))
    std::this_thread::sleep_for(milliseconds(20));
  const auto drained = steady_clock::now();
  const server::RemoteWriteCounts c = writer.Counts();
  writer.Stop();

  std::vector<double> all, before, caughtUp;
  std::size_t undelivered = 0;
  for (std::size_t i = 0; i < total; ++i) {
    // Undelivered results have no delay; they are counted apart and the percentiles leave them
    // out.
    if (deliveredAt[i] == steady_clock::time_point{}) {
      ++undelivered;
      continue;
    }
    const double ms = duration<double, std::milli>(deliveredAt[i] - pushedAt[i]).count();
    all.push_back(ms);
    // Sorted by push time: a result pushed just before the outage but delivered after it still
    // counts here, with its long delay.
    if (o.outage == 0 || pushedAt[i] < outageStart) before.push_back(ms);
    if (caughtUpAt != steady_clock::time_point{} && pushedAt[i] >= caughtUpAt) caughtUp.push_back(ms);
  }

  // What the receiver holds: one pathvane_latest_success sample per result.
  std::size_t stored = 0;
  // A receiver may show samples in queries later than it acknowledges them, so the query is
  // repeated, with up to 10 s of pauses in all. Each attempt counts afresh.
  for (int attempt = 0; attempt < 50; ++attempt) {
    stored = 0;
    for (const auto& series : receiver.Query("pathvane_latest_success")) stored += series.samples.size();
    if (stored >= total) break;
    std::this_thread::sleep_for(milliseconds(200));
  }

  std::printf("receiver %s, %d results/s for %d s over %d pairs, outage %d s from %d s\n",
              o.receiver == test::Receiver::kPrometheus ? "prometheus" : "victoria-metrics", o.rate, o.seconds,
              o.pairs, o.outage, o.outageAt);
  std::printf("pushed %zu, delivered %llu, refused %llu, dropped (queue full) %llu, not queued %llu, undelivered %zu\n",
              total, static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.refused),
              static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.unqueued), undelivered);
  std::printf("stored at the receiver: %zu pathvane_latest_success samples (pushed %zu)\n", stored, total);
  std::printf("ingest delay, all results: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(all, 50),
              percentile(all, 99), percentile(all, 100));
  std::printf("ingest delay, results pushed before the outage: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              percentile(before, 50), percentile(before, 99), percentile(before, 100));
  if (!caughtUp.empty())
    std::printf("ingest delay, results pushed after the queue caught up: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                percentile(caughtUp, 50), percentile(caughtUp, 99), percentile(caughtUp, 100));
  std::printf("queue peak %.1f MiB; failed requests %llu\n", static_cast<double>(peakBytes) / (1 << 20),
              static_cast<unsigned long long>(c.failedCalls));
  // Left out when the queue did not catch up while results were still being pushed.
  if (caughtUpAt != steady_clock::time_point{})
    std::printf("after the outage: %llu results waiting; caught up (under a second of results waiting) %.1f s after "
                "the receiver was back, while the producer went on at %d/s\n",
                static_cast<unsigned long long>(waitingWhenBack), duration<double>(caughtUpAt - backAt).count(), o.rate);
  std::printf("drained %.1f s after the last push\n", duration<double>(drained - produced).count());
  return 0;
}
