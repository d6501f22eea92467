// Sends one connection's gathered TLS records on a thread of its own (internal to the frame), so
// that the connection's thread encrypts the next records while the last ones go through the
// kernel: one stream then uses two cores, one for the cipher and one for the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pv::frame {

class SendPipe {
 public:
  using Clock = std::chrono::steady_clock;

  // Up to this many buffers wait or are being sent while the caller fills the next one.
  static constexpr std::size_t kQueued = 2;

  // The thread starts at once and sends on `socket`, a non-blocking socket that outlives the pipe.
  explicit SendPipe(std::intptr_t socket);
  // Stops the thread: what was not sent yet is dropped.
  ~SendPipe();
  SendPipe(const SendPipe&) = delete;
  SendPipe& operator=(const SendPipe&) = delete;

  // Queues the bytes of `bytes` to be sent by `deadline` and leaves in it an empty buffer to fill
  // next (one that was sent before, so its memory is reused). Waits, until `deadline`, while
  // kQueued buffers are queued. Errors: a send before failed (its error, and nothing more is
  // sent), or std::errc::timed_out when the deadline passed; the bytes are not queued then.
  std::error_code Hand(std::string& bytes, Clock::time_point deadline);

  // Waits until everything queued was sent, or a send failed (its error).
  std::error_code Drain();

  // The time the pipe has waited so far for room in a full socket. Thread-safe.
  std::int64_t SocketWaitNs() const { return socketWaitNs_.load(std::memory_order_relaxed); }

 private:
  void run();
  std::error_code sendAll(const std::string& bytes, Clock::time_point deadline);

  std::intptr_t socket_;
  std::mutex mu_;
  std::condition_variable changed_;
  struct Item {
    std::string bytes;
    Clock::time_point deadline;
  };
  std::deque<Item> queue_;  // the front is being sent
  std::vector<std::string> spare_;
  std::error_code error_;
  bool stopping_ = false;
  std::atomic<std::int64_t> socketWaitNs_{0};
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace pv::frame
