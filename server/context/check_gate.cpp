// The counting gate of expensive checks.
#include "server/context/check_gate.h"

#include <algorithm>
#include <thread>

namespace pv::server {

std::size_t DefaultCheckSlots() { return std::max(1u, std::thread::hardware_concurrency()); }

CheckGate::CheckGate(std::size_t slots, std::size_t waiters) : slots_(std::max<std::size_t>(1, slots)), waiters_(waiters) {}

CheckGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->leave();
}

CheckGate::Slot CheckGate::Enter(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu_);
  if (inside_ < slots_) {
    ++inside_;
    return Slot(this);
  }
  if (waiting_ >= waiters_ || wait <= std::chrono::steady_clock::duration::zero()) return Slot();
  ++waiting_;
  bool got = freed_.wait_for(lock, wait, [this] { return inside_ < slots_; });
  --waiting_;
  if (!got) return Slot();
  ++inside_;
  return Slot(this);
}

void CheckGate::leave() {
  {
    std::lock_guard lock(mu_);
    --inside_;
  }
  freed_.notify_one();
}

std::size_t CheckGate::Inside() const {
  std::lock_guard lock(mu_);
  return inside_;
}

std::size_t CheckGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace pv::server
