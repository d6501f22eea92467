// A counting gate for expensive checks (a bcrypt comparison costs about a second of a core): at
// most `slots` run at once, a few more may wait briefly for a slot, and the rest are turned away
// at once, so that a flood of checks costs the server an answer each, not a core each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pv::server {

// The number of cores (at least 1): the default number of slots.
std::size_t DefaultCheckSlots();

class CheckGate {
 public:
  // `slots` at least 1; `waiters` may be 0 (nobody waits).
  CheckGate(std::size_t slots, std::size_t waiters);
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  // A slot held until it is destroyed; empty (false) when the gate turned the caller away.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CheckGate;
    explicit Slot(CheckGate* gate) : gate_(gate) {}
    CheckGate* gate_ = nullptr;
  };

  // Takes a slot at once when one is free; otherwise waits up to `wait` for one, but only when
  // fewer than `waiters` callers are already waiting. Thread-safe.
  Slot Enter(std::chrono::steady_clock::duration wait);

  std::size_t Slots() const { return slots_; }
  std::size_t Inside() const;   // slots held now
  std::size_t Waiting() const;  // callers waiting now

 private:
  void leave();

  const std::size_t slots_, waiters_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t inside_ = 0, waiting_ = 0;  // guarded by mu_
};

}  // namespace pv::server
