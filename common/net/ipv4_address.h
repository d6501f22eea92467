// An IPv4 address as its four bytes, so that no header of the kit needs a system socket type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

struct IPv4Address {
  std::array<std::uint8_t, 4> octets{};  // in the order they are written: 127.0.0.1 is {127, 0, 0, 1}
  bool operator==(const IPv4Address&) const = default;
};

// Dotted-decimal text, "127.0.0.1".
std::string IPv4Text(IPv4Address address);

// Reads dotted-decimal text (four decimal numbers 0-255, no leading zeros); nullopt otherwise.
std::optional<IPv4Address> ParseIPv4(std::string_view text);

}  // namespace pv
