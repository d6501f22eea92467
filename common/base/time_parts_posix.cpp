// Local time parts on POSIX systems.
#include "common/base/time_parts.h"

#include <time.h>

namespace pv {

// Wraps the C library calls that fill a caller's struct instead of a shared static one.
std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), format, &tm);
  // strptime stops where the format ends, so leftover text has to be refused here.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace pv
