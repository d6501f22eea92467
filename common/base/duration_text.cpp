// Duration texts: the largest units first, the seconds with their fraction, trailing zeros removed.
#include "common/base/duration_text.h"

#include <cstdint>

namespace pv {
namespace {

// Prepends the fraction of v / 10^prec (".12345", trailing zeros and a bare point omitted) and
// returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (neg) u = 0 - u;  // also right for the most negative count
  std::string out;
  if (u < 1000000000u) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000u) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000u) {
      prec = 3;
      out = "\xC2\xB5s";  // U+00B5, the micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace pv
