// UTF-8 decoding, quoting and key folding for the JSON kit.
#include "common/json/json_text.h"
#include "common/base/text.h"

#include <cstdint>

namespace pv::json::detail {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Runes beyond ASCII that are not printable: controls, spaces other than U+0020,
// line and paragraph separators, format characters, surrogates, private use and
// noncharacters. Unassigned code points are taken as printable.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted and free of overlaps, because the loop below stops at the first range that
  // begins above r. For U+00A1 it passes 0x80-0xA0, sees 0xAD and answers printable.
  static constexpr Range kNotPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores the plane and the lowest bit: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF in every plane
  for (const Range& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  // Writes the highest digit first and pads with zeros: 0xA0 with four digits gives 00a0. Bits
  // above the requested digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// The folded form of one rune for key matching; only ASCII letters and the two runes that
// fold with ASCII letters change.
char32_t foldRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  if (r == 0x17F) return 'S';
  if (r == 0x212A) return 'K';
  return r;
}

}  // namespace

// An invalid sequence yields the replacement rune with size 1, so callers advance one byte and try
// again. A genuine U+FFFD has size 3, which is how they tell the two apart. Size 0 is returned
// only for empty input.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kReplacement, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A truncated sequence costs one byte, not the whole rest: E2 82 at the end of a text gives two
  // replacements.
  if (s.size() < need) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  for (std::size_t i = 2; i < need; ++i)
    if (!isContinuation(b(i))) return bad;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 80 A8 starts with 2 and ends as 0x2028.
  char32_t r = c0 & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess: each invalid byte grows to three, so the result can be longer than the
  // input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    Rune r = DecodeRune(text.substr(i));
    if (r.value == kReplacement && r.size == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// The result has one quote at each end, which describeByte relies on when it strips the first and
// last character.
std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text.substr(i));
    if (r.value == kReplacement && r.size == 1) {  // an invalid byte
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, r.size);
    i += r.size;
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      // Copies the original bytes, so printable text beyond ASCII stays readable.
      out.append(raw);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The width follows the value: two digits for the remaining ASCII controls, four up to
          // 0xFFFF, eight above.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

// Each side advances by its own rune size, since equal runes may differ in length: the Kelvin sign
// U+212A takes three bytes and matches a one-byte 'k'.
bool KeysFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a.substr(i)), rb = DecodeRune(b.substr(j));
    if (foldRune(ra.value) != foldRune(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, or a key would match its own prefix, such as "Name" and "Names".
  return i == a.size() && j == b.size();
}

}  // namespace pv::json::detail
