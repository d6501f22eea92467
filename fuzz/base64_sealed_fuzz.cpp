// Base64 decoding and the sealed-value reader over any text.
#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  auto bytes = pv::Base64Decode(in);
  if (bytes.ok()) pv::fuzz::Require(pv::Base64Decode(pv::Base64Encode(*bytes)).value() == *bytes, "base64 round-trips");
  pv::fuzz::Require(pv::Base64Decode(pv::Base64Encode(in)).value() == in, "any bytes survive base64");
  static const std::string kKey(32, 'k');
  // Forged or damaged sealed values never open.
  pv::fuzz::Require(!pv::DecryptEncoded(in, kKey).ok(), "a value not sealed with the key never opens");
  (void)pv::Decrypt(in, kKey);
  return 0;
}
