// Remote write: every result, as it is stored, queued on disk and pushed from there to a
// Prometheus remote-write endpoint (protobuf, snappy), with back-off while the endpoint is down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/result.h"
#include "server/jobs/job_record.h"
#include "server/remote/write_queue.h"

namespace pv::server {

struct RemoteWriteSettings {
  std::string url;          // http:// or https://; empty: remote write is off
  std::string bearerToken;  // sent as "Authorization: Bearer"; empty: none
  std::string caFile;       // certificates that an https endpoint's is checked against; empty: the system's
  WriteQueueSettings queue;
  std::size_t batchRecords = 1000;                  // results in one request at most
  std::size_t batchBytes = std::size_t{2} << 20;    // about this many bytes of records at most
  std::chrono::milliseconds callLimit{30000};       // one request, for everything
  std::chrono::milliseconds minBackoff{100};        // the first wait after a failed request
  std::chrono::milliseconds maxBackoff{5000};       // doubling up to this
  std::chrono::seconds logEvery{60};                // repeated conditions are logged this often at most
};

struct RemoteWriteCounts {
  std::uint64_t waiting = 0;    // results in the queue
  std::uint64_t bytes = 0;      // the queue's bytes on disk
  std::uint64_t delivered = 0;  // results the endpoint took, since start
  std::uint64_t dropped = 0;    // results not queued: the queue was full
  std::uint64_t refused = 0;    // results the endpoint refused (a 4xx other than 429 for that result alone)
  std::uint64_t unqueued = 0;   // results not queued: the queue's file could not be written
  std::uint64_t failedCalls = 0;  // requests that failed and are retried
  std::uint64_t pushed = 0;     // results queued, since start
};

// Off until Start. Push is thread-safe; Start and Stop are called once each, from start-up and
// shutdown.
class RemoteWriter {
 public:
  RemoteWriter() = default;
  RemoteWriter(const RemoteWriter&) = delete;
  RemoteWriter& operator=(const RemoteWriter&) = delete;
  ~RemoteWriter();  // Stop()

  // Opens the queue (recovering what an earlier run left in it) and starts the sender. Errors:
  // the queue cannot be opened. Call before any Push.
  Status Start(RemoteWriteSettings settings);

  // Queues the samples of a final job (see ResultSamples); nothing when remote write is off or
  // the record is no result. Never waits for the endpoint. A full queue drops the result, and a
  // queue file that cannot be written loses it: each counted and logged (first, then every
  // logEvery while it goes on).
  void Push(const JobInfo& job);

  // Ends the sender after the request it is making; what waits stays in the queue for the next
  // start. Idempotent.
  void Stop();

  bool Enabled() const { return queue_ != nullptr; }
  RemoteWriteCounts Counts() const;

  // Told, on the sender's thread, of each run of results the endpoint took: the sequence number
  // of the first (the queue numbers results from 0 in a new folder) and how many. For
  // benchmarks; set before Start.
  std::function<void(std::uint64_t firstSequence, std::size_t count)> onDelivered;

 private:
  enum class Sent { kTaken, kRefused, kRetry };
  struct Reply {
    Sent sent = Sent::kRetry;
    std::string why;  // for the log, when not taken
  };
  void run();
  Reply post(const QueuedBatch& batch, std::size_t from, std::size_t to);
  // Delivers records [from, to) of the batch, halving a refused run down to single results.
  // Acknowledges what was delivered or refused, in order; false when a request must be retried.
  bool deliver(const QueuedBatch& batch, std::size_t from, std::size_t to);
  bool acknowledge(std::size_t count);
  bool due(std::chrono::steady_clock::time_point& last);
  void wait(std::chrono::milliseconds d);

  RemoteWriteSettings settings_;
  std::unique_ptr<WriteQueue> queue_;
  std::thread sender_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;      // guarded by mu_
  bool pushed_ = false;    // guarded by mu_: something was queued since the sender looked
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> delivered_{0}, refused_{0}, unqueued_{0}, failedCalls_{0}, queued_{0};
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastDropLog_{};  // guarded by logMu_
  std::uint64_t droppedLogged_ = 0;                      // guarded by logMu_
  std::chrono::steady_clock::time_point lastUnqueuedLog_{};  // guarded by logMu_
  // The sender's own.
  std::uint64_t failuresInRow_ = 0;
  std::chrono::steady_clock::time_point lastFailureLog_{};
  std::chrono::steady_clock::time_point lastRefusalLog_{};
};

}  // namespace pv::server
