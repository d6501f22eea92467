// The check of a presented user name and password, as login and access control make it: held
// back while the client's address or the name is in a back-off window, bounded by the gate of
// password checks, one bcrypt comparison whether the name exists or not, and failures counted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

enum class CredentialOutcome {
  kAccepted,   // a configured user with that password
  kRefused,    // compared, and wrong (or no such user)
  kBusy,       // not compared: every slot of the gate was taken and the short wait ran out
  kThrottled,  // not compared: the address, or the name for an address that failed before, is held back
};

struct CredentialCheck {
  CredentialOutcome outcome = CredentialOutcome::kRefused;
  std::chrono::seconds retryAfter{0};  // kBusy and kThrottled: when to try again (at least 1 s)
};

// The key of a client in the back-off table: its address without the port ("ip:port" or
// "[ipv6]:port"), an IPv6 address cut to its /64 network, which one holder commonly has whole.
std::string ClientKey(std::string_view remoteAddr);

// True when a configured user has exactly this name and the password matches its stored hash.
// Runs one comparison when one user has the name, and one against the context's dummy hash when
// none has it with a bcrypt hash, so that unknown names cost what known ones do. The hashes are
// copied out under the configuration lock; bcrypt runs without it. Thread-safe.
bool validateCreds(const ServerContext& ctx, std::string_view username, std::string_view password);

// Checks presented credentials from `clientKey` (ClientKey): held back or turned away by the
// gate without a comparison, else validateCreds; a refusal counts a failure for the address and
// the name, a success clears both. Thread-safe.
CredentialCheck CheckCredentials(ServerContext& ctx, std::string_view clientKey, std::string_view username,
                                 std::string_view password);

// Busy or throttled: the check did not compare.
bool HeldBack(const CredentialCheck& c);
// For a held-back check: sets "Retry-After" on `w` and returns the status to answer, 429 when
// throttled and 503 when busy.
int PrepareHeldBackAnswer(http::ResponseWriter& w, const CredentialCheck& c);
// What a person reads for a held-back check.
std::string HeldBackMessage(const CredentialCheck& c);

}  // namespace pv::server
