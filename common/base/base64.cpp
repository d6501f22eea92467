// Standard base64 with strict padding, reporting the first bad input byte.
#include "common/base/base64.h"

#include <array>

namespace pv {
namespace {

// Turns bytes into base64 text and back. One alphabet string serves both directions: the encoder
// indexes it with 6-bit values, and the decoder's inverse table is built from it at compile time.
// Both work in groups of three bytes and four characters. The decoder shifts sextets into an
// accumulator, writes three bytes whenever four have arrived, and settles a padded last group
// after the loop. Bad input ends decoding with an error naming a byte position, and no partial
// output is returned.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet stay -1. That includes '=' and line breaks, so the decoder has to
// deal with those before its lookup.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t pos) { return Error{"illegal base64 data at input byte " + std::to_string(pos)}; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantumStart = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\r' || c == '\n') continue;
    // Remembers where the group began, because a text that ends inside an unpadded group is
    // reported at that group's first character.
    if (have == 0 && padding == 0) quantumStart = pos;
    if (padding > 0 || have == 4) {
      // Nothing may follow a padded quantum.
      if (padding > 0 && c == '=' && have + padding < 4) {
        ++padding;
        continue;
      }
      if (padding > 0) return illegalAt(pos);
    }
    if (c == '=') {
      // One sextet carries 6 bits, less than a byte, so padding may start only after two or three.
      if (have < 2) return illegalAt(pos);
      ++padding;
      continue;
    }
    int v = kDecode[c];
    if (v < 0) return illegalAt(pos);
    acc = acc << 6 | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    // Too little padding is blamed on the end of the text: "Zm9vYg=" ends with two sextets and one
    // '=', which gives byte 7.
    if (have + padding != 4) return illegalAt(text.size());
    // Two sextets hold 12 bits, of which the top 8 are the byte: "Zg==" gives 25 << 6 | 32 = 1632,
    // and 1632 >> 4 = 102, 'f'.
    if (have == 2) {
      out += static_cast<char>(acc >> 4);
    } else {  // have == 3
      // Three sextets hold 18 bits; the top 16 are the two bytes.
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xff);
    }
    return out;
  }
  if (have != 0) return illegalAt(quantumStart);
  return out;
}

}  // namespace pv
