// Records kept for a fixed time after their creation: any record type with a `created` time
// point and a `uuid` reference (speed tests on the agent, the server's own short-lived records).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace pv {

// Removes every record created more than `retention` before `now`.
template <class Record, class TimePoint, class Duration>
void sweepStale(std::vector<Record>& records, TimePoint now, Duration retention) {
  std::erase_if(records, [&](const Record& r) { return r.created + retention < now; });
}

// Finds the record with this reference (a copy; the last one when several share it) and removes
// stale records in the same walk, so a record that has just become stale is answered once more.
template <class Record, class TimePoint, class Duration>
std::optional<Record> findAndSweep(std::vector<Record>& records, std::string_view reference, TimePoint now,
                                   Duration retention) {
  std::optional<Record> found;
  for (const Record& r : records)
    if (r.uuid == reference) found = r;
  sweepStale(records, now, retention);
  return found;
}

}  // namespace pv
