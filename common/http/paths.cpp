// Request paths: their clean form and safe redirect targets.
#include "common/http/paths.h"

#include <vector>

#include "common/base/text.h"

namespace pv {
namespace {

// Turns request paths into clean ones and builds percent-encoded redirect targets from them.
// CleanPath works on the text alone, without looking at the file system, and RedirectLocation
// encodes what it is given without cleaning it. Neither keeps state between calls.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[c >> 4]);
  out.push_back(kUpperHexDigits[c & 15]);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t slash = p.find('/', i);
    std::string_view seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Tests the input's last byte, so "/a/b/" keeps its slash but "/a/b/.." gives "/a".
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string RedirectLocation(std::string_view path, const http::Request& r) {
  // Escaping ":" as well keeps a relative "a:b/" from reading as a scheme, and "\" from being
  // taken as "/" by browsers.
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    else appendEscaped(out, c);
  }
  if (!r.rawQuery.empty()) {
    out.push_back('?');
    for (unsigned char c : r.rawQuery) {
      // "%" passes unchanged because the query is still encoded: escaping it would turn "%41" into
      // "%2541".
      if (c > 0x20 && c < 0x7f && c != '"' && c != '#') out.push_back(static_cast<char>(c));
      else appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace pv
