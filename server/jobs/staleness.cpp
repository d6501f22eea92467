// Staleness and ages.
#include "server/jobs/staleness.h"

namespace pv::server {

std::chrono::microseconds StaleAfter(std::int64_t everyMinutes) {
  if (everyMinutes <= 0) return kOneOffStaleAfter;
  return std::chrono::minutes(everyMinutes * kStaleIntervals);
}

// Strictly greater, so a result exactly `after` old is still fresh. A `latest` ahead of `now`
// gives a negative age and is not stale either.
bool IsStale(JobTime latest, JobTime now, std::chrono::microseconds after) { return now - latest > after; }

std::string AgeText(std::chrono::microseconds age) {
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (s < 0) s = 0;
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    const Unit& u = kUnits[i];
    // Seconds are never skipped, so an age of 0 still gets its "0 s".
    if (s < u.seconds && u.seconds > 1) continue;
    std::string out = std::to_string(s / u.seconds) + " " + u.name;
    if (i + 1 < std::size(kUnits)) {
      const Unit& next = kUnits[i + 1];
      // Only the next smaller unit is looked at: 72 h 30 s gives 3 d and 0 whole hours, so the
      // text is "3 d" and the 30 s are dropped.
      if (std::int64_t rest = (s % u.seconds) / next.seconds; rest > 0)
        out += " " + std::to_string(rest) + " " + next.name;
    }
    return out;
  }
  return "0 s";
}

}  // namespace pv::server
