// The service account's identifier, derived from the service name; the same on every platform so
// that it can be checked anywhere.
#include "common/platform/system_service.h"

#include <openssl/sha.h>

#include <cstdint>

namespace pv {

Result<std::string> ServiceSid(const std::string& name) {
  // The system hashes the name upper-cased in UTF-16LE with SHA-1 and reads the 20 bytes as five
  // little-endian 32-bit sub-authorities below S-1-5-80. Our names are ASCII, so upper-casing
  // and the conversion stay exact.
  std::string wide;
  for (unsigned char c : name) {
    if (c >= 0x80) return Error{"service name is not ASCII: " + name};
    wide.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    wide.push_back('\0');
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (SHA1(reinterpret_cast<const unsigned char*>(wide.data()), wide.size(), digest) == nullptr) {
    return Error{"SHA-1 of the service name failed"};
  }
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    std::uint32_t part = 0;
    for (int b = 3; b >= 0; --b) part = part << 8 | digest[4 * i + b];
    sid += '-';
    sid += std::to_string(part);
  }
  return sid;
}

}  // namespace pv
