// Password checks under the gate and the back-off, with the same cost for unknown names.
#include "server/web/credential_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace pv::server {
namespace {

using Clock = FailureTable::Clock;

// Names are keyed by their first bytes, which bounds a record whatever a client sends.
constexpr std::size_t kNameKeyBytes = 128;

// How long the address, or the name, holds this attempt back.
Clock::duration heldBackFor(const PasswordChecks& pc, const std::string& address, const std::string& name,
                            Clock::time_point now) {
  Clock::duration wait = pc.byAddress.Remaining(address, now);
  // A name's window holds back only addresses with failures of their own, so a flood against a
  // name from elsewhere never keeps its owner's first attempt out.
  if (pc.byAddress.HasFailures(address, now)) wait = std::max(wait, pc.byName.Remaining(name, now));
  return wait;
}

CredentialCheck throttled(Clock::duration wait) {
  return {CredentialOutcome::kThrottled, std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait))};
}

}  // namespace

std::string ClientKey(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    std::string host(remoteAddr.substr(1, remoteAddr.find(']') - 1));
    unsigned char a[16];
    if (inet_pton(AF_INET6, host.c_str(), a) != 1) return host;
    std::fill(a + 8, a + 16, 0);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof text);
    return std::string(text) + "/64";
  }
  return std::string(remoteAddr.substr(0, remoteAddr.rfind(':')));
}

bool validateCreds(const ServerContext& ctx, std::string_view username, std::string_view password) {
  // The hashes are copied out so that the lock is not held through a second of bcrypt.
  std::vector<std::string> hashes = ctx.config.Read([&](const Configuration& c) {
    std::vector<std::string> out;
    for (const ServerUser& u : c.Users) {
      if (u.Username != username) continue;
      std::string_view stored = u.Password;
      if (IsHashed(stored)) stored.remove_prefix(kHashMarker.size());
      if (IsBcryptHash(stored)) out.emplace_back(stored);
    }
    return out;
  });
  const PasswordChecks& pc = ctx.passwordChecks;
  if (hashes.empty()) {
    (void)pc.compare(pc.dummyHash, password);
    return false;
  }
  return std::any_of(hashes.begin(), hashes.end(), [&](const std::string& h) { return pc.compare(h, password); });
}

CredentialCheck CheckCredentials(ServerContext& ctx, std::string_view clientKey, std::string_view username,
                                 std::string_view password) {
  PasswordChecks& pc = ctx.passwordChecks;
  const std::string address(clientKey), name(username.substr(0, kNameKeyBytes));
  if (auto wait = heldBackFor(pc, address, name, ctx.now()); wait > Clock::duration::zero()) return throttled(wait);
  CheckGate::Slot slot = pc.gate.Enter(address, pc.wait);
  if (!slot) return {CredentialOutcome::kBusy, std::chrono::seconds(1)};
  // Checks that failed while this one waited for its slot may have opened a window since.
  if (auto wait = heldBackFor(pc, address, name, ctx.now()); wait > Clock::duration::zero()) return throttled(wait);
  if (validateCreds(ctx, username, password)) {
    pc.byAddress.Clear(address);
    pc.byName.Clear(name);
    return {CredentialOutcome::kAccepted};
  }
  const Clock::time_point now = ctx.now();
  pc.byAddress.Fail(address, now);
  pc.byName.Fail(name, now);
  return {CredentialOutcome::kRefused};
}

bool HeldBack(const CredentialCheck& c) {
  return c.outcome == CredentialOutcome::kBusy || c.outcome == CredentialOutcome::kThrottled;
}

int PrepareHeldBackAnswer(http::ResponseWriter& w, const CredentialCheck& c) {
  w.header().set("Retry-After", std::to_string(c.retryAfter.count()));
  return c.outcome == CredentialOutcome::kThrottled ? 429 : 503;
}

std::string HeldBackMessage(const CredentialCheck& c) {
  if (c.outcome == CredentialOutcome::kBusy) return "The server is busy checking other logins. Please try again in a moment.";
  const auto s = c.retryAfter.count();
  std::string when = s >= 120 ? std::to_string((s + 59) / 60) + " minutes"
                              : std::to_string(s) + (s == 1 ? " second" : " seconds");
  return "Too many failed logins. Please try again in " + when + ".";
}

}  // namespace pv::server
