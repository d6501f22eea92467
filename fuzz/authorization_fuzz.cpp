// The Authorization header readers (bearer tokens, basic credentials) and the query reader over
// any text.
#include "common/http/bearer_token.h"
#include "common/http/http.h"
#include "fuzz/fuzz.h"

// Feeds one input to the token matcher, then as both the Authorization header and the raw query to
// the credential and query readers, aborting when a property fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  static const std::string kToken = "0123456789abcdef0123456789abcdef";
  bool match = pv::BearerTokenMatches(in, kToken);
  // The check runs one way: text that holds the token may still be refused, but a match without it
  // aborts.
  if (match) pv::fuzz::Require(in.find(kToken) != std::string_view::npos, "a match holds the token");
  pv::fuzz::Require(pv::BearerTokenMatches("Bearer " + kToken, kToken), "the token itself matches");
  (void)pv::BearerTokenMatches(in, in);
  pv::http::Request r;
  r.headers.set("Authorization", std::string(in));
  r.rawQuery = std::string(in);
  pv::http::BasicCredentials c = pv::http::BasicAuth(r);
  // Accepted credentials go unchecked here; only a refusal must leave both fields empty.
  if (!c.ok) pv::fuzz::Require(c.username.empty() && c.password.empty(), "refused credentials carry nothing");
  if (!pv::http::QueryParam(r, "seconds")) {
    pv::fuzz::Require(pv::http::QueryValue(r, "seconds").empty(), "an absent parameter is empty");
  }
  return 0;
}
