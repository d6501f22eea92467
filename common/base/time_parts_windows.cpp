// Local and UTC time parts on Windows.
#include <cctype>
#include <cstring>

#include "common/base/time_parts.h"

namespace pv {

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

bool startsWithNoCase(const char* s, const char* word, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\0' || std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// A full or three-letter English name from `names`; its index, or -1.
int readName(const char*& s, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    size_t full = std::strlen(names[i]);
    if (startsWithNoCase(s, names[i], full)) {
      s += full;
      return i;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (startsWithNoCase(s, names[i], 3)) {
      s += 3;
      return i;
    }
  }
  return -1;
}

// Up to `digits` decimal digits (at least one) in [lo, hi]; -1 otherwise.
int readNumber(const char*& s, int digits, int lo, int hi) {
  int v = 0, n = 0;
  while (n < digits && std::isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    ++n;
  }
  return (n == 0 || v < lo || v > hi) ? -1 : v;
}

}  // namespace

// The C library here has no strptime: the conversions the kit uses are read by hand, with the
// same rules (white space in the format matches any run of it, names in either length).
std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format) {
  std::tm tm{};
  const char* s = text.c_str();
  for (const char* f = format; *f; ++f) {
    if (std::isspace(static_cast<unsigned char>(*f))) {
      while (std::isspace(static_cast<unsigned char>(*s))) ++s;
      continue;
    }
    if (*f != '%') {
      if (*s++ != *f) return std::nullopt;
      continue;
    }
    int v = 0;
    switch (*++f) {
      case 'a': case 'A': v = readName(s, kDays, 7); tm.tm_wday = v; break;
      case 'b': case 'B': case 'h': v = readName(s, kMonths, 12); tm.tm_mon = v; break;
      case 'd': case 'e':
        while (*s == ' ') ++s;
        v = readNumber(s, 2, 1, 31);
        tm.tm_mday = v;
        break;
      case 'H': v = readNumber(s, 2, 0, 23); tm.tm_hour = v; break;
      case 'M': v = readNumber(s, 2, 0, 59); tm.tm_min = v; break;
      case 'S': v = readNumber(s, 2, 0, 61); tm.tm_sec = v; break;
      case 'y':
        v = readNumber(s, 2, 0, 99);
        tm.tm_year = v < 69 ? v + 100 : v;  // 69-99 are 1969-1999, 00-68 are 2000-2068
        break;
      case 'Y': v = readNumber(s, 4, 0, 9999); tm.tm_year = v - 1900; break;
      case '%': v = *s++ == '%' ? 0 : -1; break;
      default: return std::nullopt;
    }
    if (v < 0) return std::nullopt;
  }
  if (*s != '\0') return std::nullopt;
  std::time_t t = _mkgmtime(&tm);
  if (t == -1) return std::nullopt;
  return t;
}

}  // namespace pv
