// The session cookie reader: any cookie value, and genuine cookies with one byte changed. Only
// what the key signed opens, and it opens to what was signed.
#include "fuzz/fuzz.h"
#include "server/web/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  static const std::string kKey = "0123456789abcdef";
  constexpr std::int64_t kNow = 1800000000;
  (void)pv::server::DecodeSessionCookie(in, kKey, kNow);
  if (size < 2) return 0;

  // A genuine cookie for a session holding the input, with the byte at in[0] set to in[1]. The
  // values are kept to ASCII: the cookie's JSON form writes invalid UTF-8 as U+FFFD, as every
  // JSON text of the system does.
  std::string text(in.substr(2));
  for (char& c : text) c = static_cast<char>(c & 0x7f);
  pv::server::Session s;
  s.values["authenticated"] = true;
  s.values["username"] = text;
  s.values["_flash"] = std::vector<std::string>{text.substr(0, 8)};
  auto cookie = pv::server::EncodeSessionCookie(s, kKey, kNow);
  if (!cookie.ok()) {
    // Only a session too large for a cookie is refused.
    pv::fuzz::Require(cookie.message() == "securecookie: the value is too long", "a session encodes");
    return 0;
  }
  auto opened = pv::server::DecodeSessionCookie(*cookie, kKey, kNow);
  pv::fuzz::Require(opened.ok() && opened->values == s.values, "a genuine cookie opens to its session");
  std::string tampered = *cookie;
  tampered[static_cast<unsigned char>(in[0]) % tampered.size()] = in[1];
  auto forged = pv::server::DecodeSessionCookie(tampered, kKey, kNow);
  if (forged.ok()) pv::fuzz::Require(forged->values == s.values, "a changed cookie never opens to other values");
  pv::fuzz::Require(!pv::server::DecodeSessionCookie(*cookie, "fedcba9876543210", kNow).ok(),
                    "another key never opens it");
  return 0;
}
