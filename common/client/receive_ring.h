// Receiving on a thread of its own: one thread moves a socket's bytes out of the kernel into a
// few large buffers while the reader takes them out in order, so that the kernel's copy of a
// long download runs beside its decryption instead of before it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/cpu_times.h"
#include "common/platform/socket_stream.h"

namespace pv::client {

class ReceiveRing {
 public:
  static constexpr std::size_t kBuffers = 4;
  static constexpr std::size_t kBufferSize = 256 * 1024;  // one receive takes many TLS records

  ReceiveRing() = default;
  ~ReceiveRing() { stop(); }
  ReceiveRing(const ReceiveRing&) = delete;
  ReceiveRing& operator=(const ReceiveRing&) = delete;

  // Starts receiving from `socket` (connected, non-blocking) on a thread of its own; once. False
  // when no thread could be started.
  bool start(std::intptr_t socket);
  // Stops the receiving thread and joins it. Safe when never started and when called again.
  void stop();
  std::intptr_t socket() const { return socket_; }
  // The CPU time the receiving thread used in all; 0 until stop() has joined it.
  std::int64_t receiverCpuNs() const { return receiverCpuNs_; }
  // Its context switches in all, where the platform counts them; nullopt until stop() joined it.
  const std::optional<ThreadSwitches>& receiverSwitches() const { return receiverSwitches_; }
  // The time it waited for the socket to bring bytes (the peer or the network not keeping up),
  // while the ring had room for them; final once stop() joined it.
  std::int64_t receiverSocketWaitNs() const { return socketWaitNs_; }

  // Reader's side (one thread): copies up to `size` (> 0) of the bytes received next into `into`.
  // Like ReceiveSome: bytes taken; 0 at the peer's orderly end; -1 after a failed receive or
  // with `retry` when nothing has arrived yet. Bytes received before an end always come first.
  ReceiveOutcome take(char* into, std::size_t size);
  // Waits until take has bytes or the end to give, or `deadline`; false at the deadline.
  bool wait(std::chrono::steady_clock::time_point deadline);

 private:
  void receive();

  std::intptr_t socket_ = kNoSocket;
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  std::array<std::size_t, kBuffers> sizes_{};  // written by the receiver before it counts the buffer filled

  std::mutex mutex_;
  std::condition_variable filledCv_;  // the reader waits for a filled buffer or the end
  std::condition_variable freeCv_;    // the receiver waits for a buffer to fill
  std::size_t filled_ = 0;            // filled buffers not yet given back, the reader's current one included
  bool ended_ = false;
  bool endFailed_ = false;
  bool stopping_ = false;
  std::int64_t receiverCpuNs_ = 0;
  std::optional<ThreadSwitches> receiverSwitches_;
  std::int64_t socketWaitNs_ = 0;  // the receiver's own until it is joined
  std::thread thread_;

  // The reader's own: the buffer it takes from, and how far.
  std::size_t head_ = 0;
  bool holding_ = false;
  std::size_t pos_ = 0, available_ = 0;
};

}  // namespace pv::client
