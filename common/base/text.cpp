// Small text helpers: hex digits, ASCII case folding, trimming, comma-separated lists and decimal integers.
#include "common/base/text.h"

#include <algorithm>
#include <charconv>

namespace pv {
namespace {

// Byte-wise ASCII helpers that do not consult the C locale, so bytes above 0x7f are neither folded
// nor trimmed. The list search is built from the blank trimming and the case-blind comparison.
// Trimming returns a view into the caller's text, valid only as long as that text.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimOf(std::string_view text, std::string_view chars) {
  size_t b = text.find_first_not_of(chars);
  // Text made up only of trimmed characters must leave here, since substr throws when its start is
  // npos. Otherwise " a b " gives b = 1 and a last index of 3, so a length of 3.
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view TrimBlanks(std::string_view text) { return trimOf(text, " \t"); }

std::string_view TrimSpace(std::string_view text) { return trimOf(text, " \t\n\v\f\r"); }

bool CommaListHas(std::string_view list, std::string_view token) {
  while (true) {
    size_t comma = list.find(',');
    // For the last element comma is npos and substr takes all the rest; an empty list therefore
    // counts as one empty element.
    if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes "-" but not "+"; a "+" must not be followed by a second sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // "+-5" has become "-5" by now, which from_chars would accept. A nonempty `digits` means `text`
  // has a front too.
  if (digits.empty() || (text.front() == '+' && digits.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "80x" converts without an error but stops at the x, so the end is checked as well;
  // 9223372036854775808 sets the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace pv
