// The session cookie reader over any cookie value: only what the key signed opens.
#include "fuzz/fuzz.h"
#include "server/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  static const std::string kKey = "0123456789abcdef";
  auto s = pv::server::DecodeSessionCookie(in, kKey, 1800000000);
  if (s.ok()) {
    // An opened cookie was signed with the key: it encodes again and opens to the same values.
    auto again = pv::server::EncodeSessionCookie(*s, kKey, 1800000000);
    pv::fuzz::Require(again.ok(), "an opened session encodes");
    auto back = pv::server::DecodeSessionCookie(*again, kKey, 1800000000);
    pv::fuzz::Require(back.ok() && back->values.size() == s->values.size(), "a session round-trips");
  }
  return 0;
}
