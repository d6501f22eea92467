// HTTP dates for Date, Expires and Last-Modified headers.
#include "common/http/http_date.h"

#include "common/base/process_log.h"
#include "common/base/time_parts.h"

namespace pv {

// Converts between time_t and HTTP date text in UTC: formatting indexes fixed name tables with the
// broken-down time, parsing tries each accepted layout in turn.
std::string HttpDate(std::time_t t) {
  // English whatever the locale, unlike strftime's names; the order must match tm_wday (0 is
  // Sunday) and tm_mon (0 is January).
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = UtcTime(t);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"})
    if (auto t = ParseUtcTime(text, format)) return t;
  return std::nullopt;
}

}  // namespace pv
