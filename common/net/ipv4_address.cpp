// IPv4 addresses as four bytes: parsing and text form.
#include "common/net/ipv4_address.h"

#include <charconv>

namespace pv {

// Turns four address bytes into dotted-decimal text and back. ParseIPv4 accepts one spelling per
// address, so text it takes comes back unchanged from IPv4Text.
std::string IPv4Text(IPv4Address address) {
  std::string out;
  for (size_t i = 0; i < address.octets.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(address.octets[i]);
  }
  return out;
}

std::optional<IPv4Address> ParseIPv4(std::string_view text) {
  IPv4Address address;
  for (size_t i = 0; i < address.octets.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    size_t digits = static_cast<size_t>(end - text.data());
    // from_chars skips no spaces and takes no sign for an unsigned value, so " 1" and "-1" set ec;
    // "01" fails for its leading zero, while a lone "0" passes.
    if (ec != std::errc() || digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0'))
      return std::nullopt;
    address.octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace pv
