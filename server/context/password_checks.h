// What the server keeps to bound its password checks: the gate that limits how many bcrypt
// comparisons run at once, the back-off tables by client address and by user name, and the hash
// an unknown name is compared with so that it costs what a known one does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/secrets/basicauth.h"
#include "server/context/check_gate.h"
#include "server/context/failure_backoff.h"

namespace pv::server {

struct PasswordCheckSettings {
  std::size_t slots = DefaultCheckSlots();  // comparisons at once: the number of cores
  std::size_t waiters = DefaultCheckSlots();  // callers that may wait for a slot
  std::chrono::milliseconds wait{1000};     // how long they wait: about one comparison
  std::size_t perAddress = 2;               // slots and waiting places one client address holds
  BackOffRule byAddress{5, std::chrono::seconds(1), std::chrono::seconds(300)};
  // Shorter: a flood against one name must not keep its real owner out for long.
  BackOffRule byName{5, std::chrono::seconds(1), std::chrono::seconds(60)};
  std::chrono::seconds forgetAfter{900};    // a record this long without failures is dropped
  std::size_t maxRecords = 10000;           // per table
};

struct PasswordChecks {
  explicit PasswordChecks(const PasswordCheckSettings& s = {})
      : wait(s.wait), gate(s.slots, s.waiters, s.perAddress), byAddress(s.byAddress, s.forgetAfter, s.maxRecords),
        byName(s.byName, s.forgetAfter, s.maxRecords) {}

  const std::chrono::milliseconds wait;
  CheckGate gate;
  FailureTable byAddress, byName;
  // A bcrypt hash at the cost of the users' hashes, of no password anyone knows; set at start
  // before serving and read-only afterwards. Empty in tests that do not set one.
  std::string dummyHash;
  // Compares a password with a stored bcrypt hash; tests put a counting or a slow one here.
  std::function<bool(std::string_view hash, std::string_view password)> compare = CompareHashAndPassword;
};

}  // namespace pv::server
