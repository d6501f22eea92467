// Helpers for tests of password checks: a comparison that counts its calls and the hashes it
// was given, and can be held inside (a slow check) until the test lets it go.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/secrets/basicauth.h"
#include "server/context/server_context.h"

namespace pv::test {

class CountingCompare {
 public:
  // Puts this comparison into `ctx`'s password checks; it must outlive the context's use of it.
  void Install(server::ServerContext& ctx) {
    ctx.passwordChecks.compare = [this](std::string_view hash, std::string_view password) {
      std::unique_lock lock(mu_);
      hashes_.emplace_back(hash);
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
      --inside_;
      return CompareHashAndPassword(hash, password);
    };
  }
  // While held, every comparison waits inside until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `n` comparisons are inside.
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  // The hashes compared so far, and forgets them.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> taken = std::move(hashes_);
    hashes_.clear();
    return taken;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> hashes_;
  int inside_ = 0;
  bool holding_ = false;
};

}  // namespace pv::test
