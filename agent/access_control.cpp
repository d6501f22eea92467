// The agent's access check.
#include "agent/access_control.h"

#include <array>

#include "agent/agent_config.h"
#include "common/http/test_data.h"
#include "common/secrets/basicauth.h"
#include "common/secrets/test_data_ticket.h"
#include "common/base/process_log.h"
#include "common/base/text.h"

namespace pv::agent {
namespace {

// Targets anyone may request, compared with the request target as sent (query included).
constexpr std::array<std::string_view, 4> kOpenTargets = {"/", "/rest", "/favicon.ico", "/info"};

bool isOpenTarget(std::string_view target) {
  for (std::string_view open : kOpenTargets)
    if (target == open) return true;
  return false;
}

// The tickets that have admitted a test-data stream, kept until they expire.
UsedTickets gUsedTickets;

// Whether the request's bearer token is a ticket for the stream it asks for, not used before.
bool admitsTicket(const http::Request& r) {
  const std::string authorization = r.headers.get("Authorization");
  std::optional<std::string_view> presented = PresentedBearer(authorization);
  if (!presented) return false;
  const TicketClock::time_point now = TicketClock::now();
  Result<TestDataStreamSlot> slot = TestDataSlotOf(r);
  if (!slot.ok()) {
    Log("Test data ticket refused: " + slot.message());
    return false;
  }
  Result<TestDataTicket> ticket = CheckTestDataTicket(*presented, Config.AuthToken, TestDataSeconds(r), *slot, now);
  if (!ticket.ok()) {
    if (ticket.error().kind != ErrorKind::kMissing) Log("Test data ticket refused: " + ticket.message());
    return false;
  }
  if (!gUsedTickets.Claim(*ticket, now)) {
    Log("Test data ticket refused: used before");
    return false;
  }
  return true;
}

http::Handler accessCheck(http::Handler next, bool ticketsAdmit) {
  return [next = std::move(next), ticketsAdmit](http::ResponseWriter& w, http::Request& r) {
    http::BasicCredentials creds = http::BasicAuth(r);
    bool bearer = HasValidBearerToken(r.headers.get("Authorization"), Config.AuthToken);
    // The credentials are checked for every request, before the open targets and the token.
    static const std::vector<User> kNoUsers;
    bool userOk = validateCreds(Config.AuthType, Config.InternalUsers ? *Config.InternalUsers : kNoUsers,
                                creds.username, creds.password);
    if (!userOk && !isOpenTarget(r.target) && !bearer && !(ticketsAdmit && admitsTicket(r))) {
      http::Error(w, "Unauthorized.", 401);
      Log("Unauthorized: " + r.target);
      return;
    }
    Log(r.target);
    next(w, r);
  };
}

}  // namespace

std::optional<std::string_view> PresentedBearer(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer";
  size_t first = authorization.find(kBearer);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = authorization.substr(first + kBearer.size());
  if (rest.find(kBearer) != std::string_view::npos) return std::nullopt;  // more than two pieces
  return TrimSpace(rest);
}

bool HasValidBearerToken(std::string_view authorization, std::string_view authToken) {
  std::optional<std::string_view> presented = PresentedBearer(authorization);
  return presented && !authToken.empty() && ConstantTimeEquals(*presented, authToken);
}

http::Handler basicAuthMiddleware(http::Handler next) { return accessCheck(std::move(next), false); }

http::Handler testDataAuthMiddleware(http::Handler next) { return accessCheck(std::move(next), true); }

}  // namespace pv::agent
