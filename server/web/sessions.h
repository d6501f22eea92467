// Signed cookie sessions: typed values, a time stamp and, once logged in, the identity of a
// session in the server's table, in one cookie "session" signed with HMAC-SHA256 under the
// context's 16-byte session key. A logged-in cookie counts only while its session is live.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/http/http.h"
#include "common/base/result.h"
#include "server/context/server_context.h"

namespace pv::server {

using SessionValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

// The values of one browser's session.
struct Session {
  std::map<std::string, SessionValue> values;
  std::string id;  // the logged-in session in ctx.sessions; empty when not logged in

  // Typed reads: the value when the key holds that type, else the fallback.
  bool Bool(const std::string& key) const;
  std::int64_t Int(const std::string& key) const;
  std::string Text(const std::string& key) const;
};

inline constexpr const char* kSessionCookieName = "session";
inline constexpr std::int64_t kSessionMaxAgeSeconds = 1800;       // the browser keeps it this long
inline constexpr std::int64_t kSessionRefuseAfterSeconds = 2592000;  // 30 days: the server refuses it
inline constexpr std::int64_t kSessionClockSkewSeconds = 60;      // a stamp this far ahead still counts
inline constexpr std::size_t kSessionCookieLimit = 4096;          // encoded value, in bytes

// The cookie value for `session` signed under `key` with the time stamp `stamp` (seconds since
// the epoch): base64 of a JSON payload {"t":stamp,"i":id,"v":{...}} ("i" only when the session
// has an identity), ".", base64 of the HMAC-SHA256 of "session|" and the first part. Errors: the
// value would exceed kSessionCookieLimit.
Result<std::string> EncodeSessionCookie(const Session& session, std::string_view key, std::int64_t stamp);

// Reads a cookie value made by EncodeSessionCookie. Errors: a signature that does not match
// (compared in constant time), a time stamp older than 30 days before `now` or more than
// kSessionClockSkewSeconds after it, or a payload that cannot be decoded.
Result<Session> DecodeSessionCookie(std::string_view value, std::string_view key, std::int64_t now);

// The request's session: the "session" cookie decoded under the context's session key at
// ctx.now(), or a new, empty session when the cookie is missing or refused. A cookie that says
// "authenticated" or carries an identity is refused unless ctx.sessions holds that identity live
// for the cookie's "username". Does not renew. Thread-safe.
Session GetSession(const ServerContext& ctx, const http::Request& r);

// Logs `session` in as `username`: ends the session it held (a new identity at every login), opens
// a new one in ctx.sessions and sets "authenticated" true, "username" and "role" (the user's role
// number: 0 administrator, 1 operator, 2 viewer). `epoch` is
// ctx.sessions.UserEpoch(username) taken before the password was checked: when the user was
// deleted or given a new password since, nothing changes and the result is false. Thread-safe.
bool LogInSession(ServerContext& ctx, Session& session, const std::string& username, std::uint64_t epoch);

// As above for a user whose right to a session is settled now (tests, a password just set).
bool LogInSession(ServerContext& ctx, Session& session, const std::string& username);

// Logs `session` out: ends its identity in ctx.sessions and sets "authenticated" false and
// "username" empty; other values stay. Thread-safe.
void LogOutSession(ServerContext& ctx, Session& session);

// Restarts the idle time of a logged-in `session`; false when its session is no longer live (it
// ended since the request was read). Thread-safe.
bool RenewSession(ServerContext& ctx, const Session& session);

// Adds a Set-Cookie header for `session` stamped ctx.now(): path "/", Max-Age 1800 and the
// matching Expires, HttpOnly, Secure, SameSite=Strict. A failed save (the cookie would be too
// large) is ignored: the answer goes out without it. Thread-safe.
void SaveSession(const ServerContext& ctx, http::ResponseWriter& w, const Session& session);

// The HTTP date form of a time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::time_t t);

}  // namespace pv::server
