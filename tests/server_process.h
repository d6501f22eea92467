// The real pathvane in a temporary folder for end-to-end tests, with its deployment settings, and
// browsers logged in through its login form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/sessions.h"
#include "tests/agent_process.h"

namespace pv::test {

inline constexpr const char* kSessionKeyHex = "000102030405060708090a0b0c0d0e0f";
inline const std::string kSessionKey("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
inline constexpr const char* kAdminPassword = "admin-pass-e2e-1";

// The deployment settings the tests' servers start with; `overrides` replace or add settings.
inline std::map<std::string, std::string> ServerEnv(std::map<std::string, std::string> overrides = {}) {
  overrides.emplace("PATHVANE_SESSION_KEY", kSessionKeyHex);
  overrides.emplace("PATHVANE_ADMIN_PASSWORD", kAdminPassword);
  return overrides;
}

class Server : public AgentProcess {
 public:
  explicit Server(const std::filesystem::path& folder, std::vector<std::string> args = {},
                  std::map<std::string, std::string> overrides = {})
      : AgentProcess(folder, std::move(args), ServerEnv(std::move(overrides)), PATHVANE_SERVER_BINARY) {}
};

// A cookie signed with the server's key but made outside it: the server refuses it as logged in,
// since no session of its own stands behind it.
inline std::string cookieOf(const server::Session& s, std::string_view key, std::int64_t stamp) {
  return "Cookie: session=" + server::EncodeSessionCookie(s, key, stamp).value();
}

// Session values that claim a login as `user`.
inline server::Session loggedIn(const std::string& user = "admin") {
  server::Session s;
  s.values["authenticated"] = true;
  s.values["username"] = user;
  s.values["role"] = std::int64_t{0};
  return s;
}

// The "Cookie: session=..." header of a browser logged in through the server's login form as
// `user`; `prior` ("session=...") is sent along, as a browser sends the cookie it holds. Empty
// when the login was refused.
inline std::string LoginCookie(const AgentProcess& server, const std::string& user = "admin",
                               const std::string& password = kAdminPassword, const std::string& prior = "") {
  HttpCall call{.method = "POST", .url = server.url("/login"), .body = "username=" + user + "&password=" + password};
  call.headers = {"Content-Type: application/x-www-form-urlencoded"};
  if (!prior.empty()) call.headers.push_back("Cookie: " + prior);
  HttpAnswer a = Call(call);
  auto set = a.headers.find("set-cookie");
  if (a.status != 302 || set == a.headers.end()) return "";
  return "Cookie: " + set->second.substr(0, set->second.find(';'));
}

}  // namespace pv::test
