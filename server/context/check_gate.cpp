// The counting gate of expensive checks.
#include "server/context/check_gate.h"

#include <algorithm>
#include <thread>

namespace pv::server {

// Limits how many callers run at once, with bounded waiting and a share for each key. Enter hands
// out a Slot whose destructor calls leave, which gives the place back and wakes one waiter. The
// counts change only under mu_.
std::size_t DefaultCheckSlots() { return std::max(1u, std::thread::hardware_concurrency()); }

CheckGate::CheckGate(std::size_t slots, std::size_t waiters, std::size_t perKey)
    : slots_(std::max<std::size_t>(1, slots)), waiters_(waiters), perKey_(std::max<std::size_t>(1, perKey)) {}

CheckGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->leave(key_);
}

CheckGate::Slot CheckGate::Enter(std::string_view key, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu_);
  std::string k(key);
  std::size_t& held = byKey_[k];
  if (held >= perKey_) return Slot();
  if (inside_ < slots_) {
    ++held;
    ++inside_;
    return Slot(this, std::move(k));
  }
  if (waiting_ >= waiters_ || wait <= std::chrono::steady_clock::duration::zero()) {
    // The look-up above created this entry at 0; left in place, refused keys would pile up in the
    // map.
    if (held == 0) byKey_.erase(k);
    return Slot();
  }
  // The waiting place counts for the key from here on and turns into its slot on success, so only
  // a timeout gives it back.
  ++held;
  ++waiting_;
  // Lets go of mu_ while asleep and tests again on waking, since a newcomer may have taken the
  // freed slot.
  bool got = freed_.wait_for(lock, wait, [this] { return inside_ < slots_; });
  --waiting_;
  if (!got) {
    release(k);
    return Slot();
  }
  ++inside_;
  return Slot(this, std::move(k));
}

void CheckGate::release(const std::string& key) {
  auto it = byKey_.find(key);
  if (it != byKey_.end() && --it->second == 0) byKey_.erase(it);
}

void CheckGate::leave(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --inside_;
    release(key);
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
