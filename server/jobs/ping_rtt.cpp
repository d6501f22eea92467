// Ping values to milliseconds by moving the decimal point, so that no value is rounded.
#include "server/jobs/ping_rtt.h"

#include <algorithm>

namespace pv::server {
namespace {

// Removes the unit that ends `text` and gives the power of ten that turns it into milliseconds.
int takeUnit(std::string_view& text) {
  struct Unit {
    std::string_view suffix;
    int exponent;
  };
  static constexpr Unit kUnits[] = {
      {"n", -6}, {"\xC2\xB5", -3}, {"\xCE\xBC", -3}, {"u", -3}, {"m", 0},
  };
  for (const Unit& u : kUnits) {
    if (text.ends_with(u.suffix)) {
      text.remove_suffix(u.suffix.size());
      return u.exponent;
    }
  }
  return 3;  // no unit: seconds
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string PingRTT(std::string_view value) {
  std::string_view text = value;
  if (text.ends_with('s')) text.remove_suffix(1);
  const int exponent = takeUnit(text);
  const std::size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string frac(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
  if ((whole.empty() && frac.empty()) || !allDigits(whole) || !allDigits(frac) ||
      (point != std::string_view::npos && frac.empty()))
    return std::string(value);
  // Move the point: right by `exponent` places, or left by its negation.
  if (exponent > 0) {
    frac.resize(std::max(frac.size(), static_cast<std::size_t>(exponent)), '0');
    whole += frac.substr(0, static_cast<std::size_t>(exponent));
    frac.erase(0, static_cast<std::size_t>(exponent));
  } else if (exponent < 0) {
    const std::size_t n = static_cast<std::size_t>(-exponent);
    if (whole.size() < n) whole.insert(0, n - whole.size(), '0');
    frac.insert(0, whole.substr(whole.size() - n));
    whole.erase(whole.size() - n);
  }
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) whole.push_back('0');
  frac.erase(frac.find_last_not_of('0') + 1);
  if (!frac.empty()) whole.append(".").append(frac);
  return whole.append(" ms");
}

}  // namespace pv::server
