// A counting gate for expensive checks (a bcrypt comparison costs about a second of a core): at
// most `slots` run at once, a few more may wait briefly for a slot, and the rest are turned away
// at once, so that a flood of checks costs the server an answer each, not a core each. One
// client (a key) holds only a few slots and waiting places, so that one flooding client never
// fills the gate for everyone else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pv::server {

// The number of cores (at least 1): the default number of slots.
std::size_t DefaultCheckSlots();

class CheckGate {
 public:
  // `slots` at least 1; `waiters` may be 0 (nobody waits); `perKey` (at least 1) bounds the
  // slots and waiting places one key holds together.
  CheckGate(std::size_t slots, std::size_t waiters, std::size_t perKey);
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  // A slot held until it is destroyed; empty (false) when the gate turned the caller away.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(other.gate_), key_(std::move(other.key_)) { other.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CheckGate;
    Slot(CheckGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    CheckGate* gate_ = nullptr;
    std::string key_;
  };

  // Takes a slot for `key` at once when one is free; otherwise waits up to `wait` for one, but
  // only when fewer than `waiters` callers are already waiting. Turned away at once when `key`
  // already holds `perKey` slots and waiting places. Thread-safe.
  Slot Enter(std::string_view key, std::chrono::steady_clock::duration wait);

  std::size_t Slots() const { return slots_; }
  std::size_t Inside() const;   // slots held now
  std::size_t Waiting() const;  // callers waiting now

 private:
  void leave(const std::string& key);
  void release(const std::string& key);  // with mu_ held: one less for `key`

  const std::size_t slots_, waiters_, perKey_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  // Guarded by mu_: slots held, callers waiting, and both together by key.
  std::size_t inside_ = 0, waiting_ = 0;
  std::unordered_map<std::string, std::size_t> byKey_;
};

}  // namespace pv::server
