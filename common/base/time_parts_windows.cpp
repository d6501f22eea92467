#include <iomanip>
#include <locale>
#include <sstream>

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

std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format) {
  // The C library has no strptime here; the stream reader with the classic locale knows the
  // same conversions and English names.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::tm tm{};
  in >> std::get_time(&tm, format);
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::time_t t = _mkgmtime(&tm);
  if (t == -1) return std::nullopt;
  return t;
}

}  // namespace pv
