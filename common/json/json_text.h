// Text helpers of the JSON kit: UTF-8 decoding with one U+FFFD per bad byte, quoting for
// messages, and the case folding that matches JSON keys to record keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pv::json::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// The rune at the start of `text` and its length in bytes:
// an invalid or truncated sequence, a surrogate or an overlong form gives (U+FFFD, 1); an empty
// text gives (U+FFFD, 0).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view text);

// Appends the UTF-8 form of a rune (a surrogate or out-of-range value as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Quoted text for messages: double quotes, \" \\ \a \b \f \n \r \t \v, other control characters and
// invalid bytes as \xNN, other non-printable runes as \uNNNN or \UNNNNNNNN, the rest as is.
std::string QuoteText(std::string_view text);

// Whether two keys are equal under the case folding of JSON keys (ASCII letters without
// regard to case; U+017F folds with s and U+212A with k).
bool KeysFold(std::string_view a, std::string_view b);

}  // namespace pv::json::detail
