// Refusal of requests sent from pages of another origin.
#include "server/web/origin_check.h"

#include <cctype>
#include <utility>

#include "common/base/process_log.h"

namespace pv::server {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Host and port of an authority ("host", "host:port", "[v6]:port"); the port defaults to the
// scheme's. nullopt for an empty host, user information, or a port that is not all digits.
std::optional<Origin> fromAuthority(std::string scheme, std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string p(port);
  if (p.empty()) p = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return Origin{std::move(scheme), lower(host), std::move(p)};
}

// The origin of an absolute address ("https://host:port/path?query"); nullopt when it has none.
std::optional<Origin> fromAddress(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = lower(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  return fromAuthority(std::move(scheme), rest.substr(0, rest.find_first_of("/?#")));
}

bool sameAsServer(const http::Request& r, const std::optional<Origin>& origin) {
  // The server speaks HTTPS only, so its own origin is https and the host the browser asked for.
  std::optional<Origin> own = fromAuthority("https", trim(r.headers.get("Host")));
  return origin && own && *origin == *own;
}

}  // namespace

std::optional<std::string> CrossOriginReason(const http::Request& r) {
  if (r.headers.has("Sec-Fetch-Site")) {
    std::string site = lower(trim(r.headers.get("Sec-Fetch-Site")));
    if (site == "same-origin" || site == "none") return std::nullopt;
    return "Sec-Fetch-Site: " + site;
  }
  for (const char* field : {"Origin", "Referer"}) {
    if (!r.headers.has(field)) continue;
    std::string value(trim(r.headers.get(field)));
    if (sameAsServer(r, fromAddress(value))) return std::nullopt;
    return std::string(field) + ": " + value;
  }
  return std::nullopt;
}

http::Handler RefuseCrossOrigin(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> reason = CrossOriginReason(r);
    if (!reason) return next(w, r);
    Log("Refused " + r.method + " " + r.target + " from another origin (" + *reason + ")");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(403);
    w.write("Forbidden: this request was sent from a page of another site, and such a request may not "
            "change anything here. Use the server's own pages.\n");
  };
}

}  // namespace pv::server
