// Small text helpers shared by the whole kit: hex digits, ASCII case folding, trimming and
// comma-separated lists. Depends on nothing else in the kit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of one hex digit (either case), or -1 for any other character.
int HexValue(char c);

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view bytes);

// ASCII letters lowered; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// Equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// Without the spaces and tabs at either end (the optional white space of HTTP headers).
std::string_view TrimBlanks(std::string_view text);

// Without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view text);

// Whether a comma-separated list holds `token` as one element, blanks around elements
// ignored and ASCII case not considered.
bool CommaListHas(std::string_view list, std::string_view token);

// A decimal integer: an optional "+" or "-", then one or more digits, nothing else, within the
// signed 64-bit range; nullopt for anything else ("", "+", "80x", " 1").
std::optional<std::int64_t> ParseDecimalInt(std::string_view text);

}  // namespace pv
