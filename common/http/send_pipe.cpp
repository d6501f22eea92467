// The send pipe: gathered TLS records handed to the kernel by a thread of the connection.
#include "common/http/send_pipe.h"

#include <cerrno>

#include "common/platform/socket_send.h"
#include "common/platform/socket_wait.h"

namespace pv::frame {
namespace {

// A wait on a full socket ends this often to see whether the pipe is being stopped.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

}  // namespace

SendPipe::SendPipe(std::intptr_t socket) : socket_(socket), thread_([this] { run(); }) {}

SendPipe::~SendPipe() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::error_code SendPipe::Hand(std::string& bytes, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return error_ || queue_.size() < kQueued; }))
    return std::make_error_code(std::errc::timed_out);
  if (error_) return error_;
  std::string next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  }
  queue_.push_back({std::move(bytes), deadline});
  bytes = std::move(next);
  bytes.clear();
  lock.unlock();
  changed_.notify_all();
  return {};
}

std::error_code SendPipe::Drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return error_ || queue_.empty(); });
  return error_;
}

void SendPipe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    // The front stays queued while it is sent, so that Drain waits for it; only this thread
    // removes items, so the reference holds without the lock.
    const Item& item = queue_.front();
    lock.unlock();
    std::error_code ec = sendAll(item.bytes, item.deadline);
    lock.lock();
    if (ec) {
      error_ = ec;
      queue_.clear();
    } else {
      spare_.push_back(std::move(queue_.front().bytes));
      queue_.pop_front();
    }
    changed_.notify_all();
  }
}

std::error_code SendPipe::sendAll(const std::string& bytes, Clock::time_point deadline) {
  std::string_view out = bytes;
  while (!out.empty()) {
    SendOutcome sent = SendSome(socket_, out.data(), out.size());
    if (sent.sent >= 0) {
      out.remove_prefix(static_cast<std::size_t>(sent.sent));
      continue;
    }
    if (!sent.retry) return std::error_code(errno != 0 ? errno : EPIPE, std::system_category());
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return std::make_error_code(std::errc::operation_canceled);
      }
      Clock::time_point now = Clock::now();
      if (now >= deadline) return std::make_error_code(std::errc::timed_out);
      auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                           std::chrono::milliseconds(kWaitSlice));
      SocketReady r = WaitSocket(socket_, true, left);
      socketWaitNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - now).count(),
                              std::memory_order_relaxed);
      if (r == SocketReady::kReady) break;
      if (r == SocketReady::kFailed) return std::make_error_code(std::errc::bad_file_descriptor);
    }
  }
  return {};
}

}  // namespace pv::frame
