// The download's ring of receive buffers between its receiving and its reading thread.
#include "common/client/receive_ring.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/platform/cpu_times.h"
#include "common/platform/socket_wait.h"

namespace pv::client {
namespace {

// How long the receiver waits on a quiet socket before it looks whether it is to stop.
constexpr std::chrono::milliseconds kStopCheck{10};

}  // namespace

bool ReceiveRing::start(std::intptr_t socket) {
  socket_ = socket;
  for (auto& b : buffers_) b.reset(new char[kBufferSize]);
  try {
    thread_ = std::thread([this] {
      // Its switches are counted from the thread's own start: its whole life is the download.
      const std::optional<ThreadSwitches> before = ThisThreadSwitches();
      receive();
      receiverCpuNs_ = ThisThreadCpuNs();  // read by the owner after stop() joined the thread
      receiverSwitches_ = SwitchesBetween(before, ThisThreadSwitches());
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReceiveRing::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  freeCv_.notify_one();
  thread_.join();
}

void ReceiveRing::receive() {
  std::size_t tail = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freeCv_.wait(lock, [&] { return stopping_ || filled_ < kBuffers; });
      if (stopping_) return;
    }
    // Receive first and wait only when nothing is there: a busy stream costs one call a buffer.
    ReceiveOutcome got = ReceiveSome(socket_, buffers_[tail].get(), kBufferSize);
    if (got.received < 0 && got.retry) {
      const auto waitStart = std::chrono::steady_clock::now();
      SocketReady ready = WaitSocket(socket_, false, kStopCheck);
      socketWaitNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - waitStart).count();
      if (ready != SocketReady::kFailed) continue;
      got = ReceiveOutcome{};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (got.received > 0) {
        sizes_[tail] = static_cast<std::size_t>(got.received);
        ++filled_;
        tail = (tail + 1) % kBuffers;
      } else {
        ended_ = true;
        endFailed_ = got.received < 0;
      }
    }
    filledCv_.notify_one();
    if (got.received <= 0) return;
  }
}

ReceiveOutcome ReceiveRing::take(char* into, std::size_t size) {
  if (!holding_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filled_ == 0) return ended_ ? ReceiveOutcome{endFailed_ ? -1 : 0, false} : ReceiveOutcome{-1, true};
    holding_ = true;
    pos_ = 0;
    available_ = sizes_[head_];
  }
  std::size_t n = std::min(size, available_ - pos_);
  std::memcpy(into, buffers_[head_].get() + pos_, n);
  pos_ += n;
  if (pos_ == available_) {  // used up: back to the receiver at once, while this one decrypts
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --filled_;
      holding_ = false;
    }
    head_ = (head_ + 1) % kBuffers;
    freeCv_.notify_one();
  }
  return ReceiveOutcome{static_cast<long>(n), false};
}

bool ReceiveRing::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return filledCv_.wait_until(lock, deadline, [&] { return holding_ || filled_ > 0 || ended_; });
}

}  // namespace pv::client
