// The cookie session store: serialisation of typed values, signing and checking.
#include "server/web/sessions.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "common/json/json.h"
#include "server/context/caller.h"

namespace pv::server {
namespace {

// Whole seconds since the epoch, the unit of the cookie stamp and of the limits it is checked
// against; the fraction is dropped.
std::int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Signs "session|" plus the payload, so a signature made under the same key over other data does
// not pass for a session cookie. The 32 raw bytes of the digest go through base64 because a cookie
// value must be text.
std::string mac(std::string_view key, std::string_view payload) {
  std::string input = std::string(kSessionCookieName) + "|";
  input += payload;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Each variant alternative becomes a different JSON type, which is how DecodeSessionCookie
// recovers the type without a tag. A new alternative needs a branch both here and there: the last
// branch takes anything left for a list, and std::get throws on another type.
void appendValue(std::string& out, const SessionValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    json::AppendQuoted(out, *s);
  } else {
    out += '[';
    bool first = true;
    for (const std::string& s : std::get<std::vector<std::string>>(v)) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, s);
    }
    out += ']';
  }
}

Error undecodable() { return Error{"securecookie: the value is not valid"}; }

}  // namespace

bool Session::Bool(const std::string& key) const {
  auto it = values.find(key);
  const bool* b = it == values.end() ? nullptr : std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

// A missing key, a value of another type and a stored 0 all read as 0; a caller that must tell
// them apart looks in values.
std::int64_t Session::Int(const std::string& key) const {
  auto it = values.find(key);
  const std::int64_t* i = it == values.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  return i ? *i : 0;
}

std::string Session::Text(const std::string& key) const {
  auto it = values.find(key);
  const std::string* s = it == values.end() ? nullptr : std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

// The signature covers the base64 text, not the JSON, so decoding can check it before it unpacks
// anything. Base64 has no '.', which makes the first dot a clear separator. The limit applies to
// the finished value: 3000 payload bytes already take 4000 characters before the dot and signature
// are added.
Result<std::string> EncodeSessionCookie(const Session& session, std::string_view key, std::int64_t stamp) {
  std::string payload = "{\"t\":" + std::to_string(stamp);
  if (!session.id.empty()) {
    payload += ",\"i\":";
    json::AppendQuoted(payload, session.id);
  }
  payload += ",\"v\":{";
  bool first = true;
  for (const auto& [k, v] : session.values) {
    if (!first) payload += ',';
    first = false;
    json::AppendQuoted(payload, k);
    payload += ':';
    appendValue(payload, v);
  }
  payload += "}}";
  std::string encoded = Base64Encode(payload);
  std::string value = encoded + "." + mac(key, encoded);
  if (value.size() > kSessionCookieLimit) return Error{"securecookie: the value is too long"};
  return value;
}

Result<Session> DecodeSessionCookie(std::string_view value, std::string_view key, std::int64_t now) {
  size_t dot = value.find('.');
  // Checking the size first bounds the work spent on hashing an oversized value.
  if (dot == std::string_view::npos || value.size() > kSessionCookieLimit) return undecodable();
  std::string_view encoded = value.substr(0, dot), signature = value.substr(dot + 1);
  // This must stay ahead of the base64 and JSON steps, so that bytes not signed under this key
  // never reach the parser.
  if (!ConstantTimeEquals(mac(key, encoded), signature)) return Error{"securecookie: the value is not valid"};
  auto payload = Base64Decode(encoded);
  if (!payload.ok()) return undecodable();
  rapidjson::Document doc;
  // The iterative parser keeps its nesting state on the heap, so deeply nested input cannot
  // exhaust the call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(payload->data(), payload->size());
  if (doc.HasParseError() || !doc.IsObject()) return undecodable();
  auto t = doc.FindMember("t");
  auto v = doc.FindMember("v");
  if (t == doc.MemberEnd() || !t->value.IsInt64() || v == doc.MemberEnd() || !v->value.IsObject()) {
    return undecodable();
  }
  // Both bounds are inclusive: a stamp exactly 2592000 seconds old or 60 seconds ahead passes. The
  // constants are applied to `now` and not to the stamp, so an extreme stamp cannot overflow the
  // arithmetic.
  if (t->value.GetInt64() < now - kSessionRefuseAfterSeconds) return Error{"securecookie: expired timestamp"};
  if (t->value.GetInt64() > now + kSessionClockSkewSeconds) return Error{"securecookie: timestamp in the future"};
  Session session;
  if (auto i = doc.FindMember("i"); i != doc.MemberEnd()) {
    if (!i->value.IsString()) return undecodable();
    session.id.assign(i->value.GetString(), i->value.GetStringLength());
  }
  for (const auto& m : v->value.GetObject()) {
    std::string name(m.name.GetString(), m.name.GetStringLength());
    const auto& x = m.value;
    // One value of an unsupported kind (null, a fraction, an object, a list with a non-string)
    // refuses the whole cookie instead of dropping that key.
    if (x.IsBool()) {
      session.values[name] = x.GetBool();
    } else if (x.IsInt64()) {
      session.values[name] = x.GetInt64();
    } else if (x.IsString()) {
      session.values[name] = std::string(x.GetString(), x.GetStringLength());
    } else if (x.IsArray()) {
      std::vector<std::string> list;
      for (const auto& e : x.GetArray()) {
        if (!e.IsString()) return undecodable();
        list.emplace_back(e.GetString(), e.GetStringLength());
      }
      session.values[name] = std::move(list);
    } else {
      return undecodable();
    }
  }
  return session;
}

namespace {

// The value of the cookie `name` in the request's Cookie headers, or "" when absent.
std::string cookieValue(const http::Request& r, std::string_view name) {
  for (const auto& [field, value] : r.headers.entries()) {
    // The length test is needed because strncasecmp looks at six characters only and would also
    // accept "Cookie2".
    if (field.size() != 6 || strncasecmp(field.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      // Cuts one pair off the front per round: "a=1; session=x" gives "a=1", then " session=x",
      // whose space is trimmed before the name is compared. Without a semicolon the part is all
      // that remains, and the loop ends. The first match wins.
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      // Splits at the first '=' only, so '=' padding at the end of a base64 value survives.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

Session GetSession(const ServerContext& ctx, const http::Request& r) {
  std::string value = cookieValue(r, kSessionCookieName);
  if (value.empty()) return {};
  // Read once, so the stamp and the table are judged at the same instant.
  const auto now = ctx.now();
  auto session = DecodeSessionCookie(value, ctx.sessionKey, secondsOf(now));
  if (!session.ok()) return {};
  // The signature proves only that this server once issued the cookie; whether it still stands
  // is the table's say.
  if (session->Bool("authenticated") || !session->id.empty()) {
    // Either mark leads here, so a cookie that says "authenticated" without an identity is looked
    // up too. A cookie with neither, such as one holding only flash messages before login, skips
    // the table.
    std::optional<std::string> user = ctx.sessions.Check(session->id, now);
    if (!user || *user != session->Text("username")) return {};
  }
  return std::move(*session);
}

bool LogInSession(ServerContext& ctx, Session& session, const std::string& username, std::uint64_t epoch) {
  // Opening comes before any change: on refusal the session and its old identity stay as they
  // were. Only `session` and the table are updated, so the caller must still call SaveSession for
  // the browser to get the new identity.
  std::optional<std::string> id = ctx.sessions.Open(username, ctx.now(), epoch);
  if (!id) return false;
  if (!session.id.empty()) ctx.sessions.End(session.id);
  session.id = std::move(*id);
  session.values["authenticated"] = true;
  session.values["username"] = username;
  // The role number of the user as it is now; a change of role ends the user's sessions.
  const Role role = ctx.config.Read([&](const Configuration& c) { return UserRole(c, username); }).value_or(Role::Viewer);
  // Stored as std::int64_t, the alternative that Int looks for. A user without a role in the
  // configuration gets the viewer's number.
  session.values["role"] = std::int64_t{RoleNumber(role)};
  return true;
}

bool LogInSession(ServerContext& ctx, Session& session, const std::string& username) {
  return LogInSession(ctx, session, username, ctx.sessions.UserEpoch(username));
}

// With the identity cleared and "authenticated" false, GetSession no longer asks the table about
// the saved cookie, so remaining values such as flash messages can still be read after logout.
void LogOutSession(ServerContext& ctx, Session& session) {
  if (!session.id.empty()) ctx.sessions.End(session.id);
  session.id.clear();
  session.values["authenticated"] = false;
  session.values["username"] = std::string();
}

// Works on the table alone; the cookie's stamp and its 1800 seconds in the browser move only when
// SaveSession runs.
bool RenewSession(ServerContext& ctx, const Session& session) {
  std::optional<std::string> user = ctx.sessions.Renew(session.id, ctx.now());
  return user && *user == session.Text("username");
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share one static buffer between threads.
  // The day and month names from strftime follow the C locale setting, and HTTP needs the English
  // ones.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void SaveSession(const ServerContext& ctx, http::ResponseWriter& w, const Session& session) {
  // One reading serves both the stamp and Expires: at 1800000000 the cookie expires at 1800001800.
  // Each save stamps anew, so the 30-day limit counts from the last save.
  std::int64_t now = secondsOf(ctx.now());
  auto value = EncodeSessionCookie(session, ctx.sessionKey, now);
  if (!value.ok()) return;
  w.header().set("Set-Cookie", std::string(kSessionCookieName) + "=" + *value + "; Path=/; Expires=" +
                                   HttpDate(static_cast<std::time_t>(now + kSessionMaxAgeSeconds)) +
                                   "; Max-Age=" + std::to_string(kSessionMaxAgeSeconds) +
                                   "; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace pv::server
