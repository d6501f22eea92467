// The Authorization header reader (bearer tokens) over any header value.
#include "common/http/bearer_token.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  static const std::string kToken = "0123456789abcdef0123456789abcdef";
  bool match = pv::BearerTokenMatches(in, kToken);
  if (match) pv::fuzz::Require(in.find(kToken) != std::string_view::npos, "a match holds the token");
  pv::fuzz::Require(pv::BearerTokenMatches("Bearer " + kToken, kToken), "the token itself matches");
  (void)pv::BearerTokenMatches(in, in);
  return 0;
}
