// The JSON writer: HTML-safe string escaping, compact and indented record output.
#include "common/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json/json_text.h"
#include "common/base/text.h"

namespace pv::json {
namespace detail {
namespace {

// Writes the shortest digits that read back as the same double, since to_chars gets no precision:
// 3.0 becomes 3 and 0.1 stays 0.1.
void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no form for these; a field reads as null
    out += "null";
    return;
  }
  // Enough because fixed form is used only from 1e-6 up to below 1e21, at most 21 digits before
  // the point. Widening that range needs a larger buffer.
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out, or it would meet the lower bound and be written with an exponent.
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = res.ptr - buf;
  // Exponents have no leading zero: e-7, where C++ writes e-07.
  if (scientific && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 5e-07 the 7 moves over the 0 and the length drops from 5 to 4. Exponents such as e-10 or
    // e-100 do not match and stay whole.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void newline(std::string& out, bool indented, int level) {
  if (!indented) return;
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

// Walks the value by its description. The casts are unchecked, so `value` must point to an object
// of exactly the type that `type` describes. `level` is the depth of the closing bracket; members
// sit one deeper.
void encodeAt(std::string& out, const TypeInfo* type, const void* value, bool indented, int level) {
  switch (type->kind) {
    case Kind::kString:
      AppendQuoted(out, *static_cast<const std::string*>(value));
      return;
    case Kind::kBool:
      out += *static_cast<const bool*>(value) ? "true" : "false";
      return;
    case Kind::kInt64:
      out += std::to_string(*static_cast<const std::int64_t*>(value));
      return;
    case Kind::kInt:
      out += std::to_string(*static_cast<const int*>(value));
      return;
    case Kind::kDouble:
      appendFloat(out, *static_cast<const double*>(value));
      return;
    case Kind::kRecord: {
      if (type->fields.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const FieldInfo& f : type->fields) {
        if (!first) out += ',';
        first = false;
        newline(out, indented, level + 1);
        AppendQuoted(out, f.key);
        out += indented ? ": " : ":";
        // The accessor only computes an address; the member is read, never written.
        encodeAt(out, f.type, f.member(const_cast<void*>(value)), indented, level + 1);
      }
      newline(out, indented, level);
      out += '}';
      return;
    }
    case Kind::kList: {
      // Must come before size(): on a list held in an empty optional, size() calls value(), which
      // throws.
      if (type->isNull(value)) {
        out += "null";
        return;
      }
      std::size_t n = type->size(value);
      if (n == 0) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        newline(out, indented, level + 1);
        encodeAt(out, type->element, type->at(value, i), indented, level + 1);
      }
      newline(out, indented, level);
      out += ']';
      return;
    }
  }
}

}  // namespace

void encode(std::string& out, const TypeInfo* type, const void* value, bool indented) {
  encodeAt(out, type, value, indented, 0);
}

}  // namespace detail

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHexDigits[b >> 4];
          out += kHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    detail::Rune r = detail::DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD, which takes three bytes and is copied as it
    // stands. Only one byte is skipped, so decoding resumes at the next.
    if (r.value == detail::kReplacement && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Both are valid in JSON but were line ends inside JavaScript string literals before ES2019.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out += '"';
}

}  // namespace pv::json
