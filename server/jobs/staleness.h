// When a result counts as stale, and how an age is written on the pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/jobs/job_record.h"

namespace pv::server {

// A result of a repeated test is stale once two of its intervals have passed without a newer
// one; a result of one-off jobs once a day has.
inline constexpr std::int64_t kStaleIntervals = 2;
inline constexpr std::chrono::hours kOneOffStaleAfter{24};

// How old a result may be before it is stale: two intervals of `everyMinutes`, or a day when
// it is not above 0 (one-off jobs).
std::chrono::microseconds StaleAfter(std::int64_t everyMinutes);

// Whether the result of `latest` is stale at `now`.
bool IsStale(JobTime latest, JobTime now, std::chrono::microseconds after);

// An age or a length in at most two units, rounded down: "0 s", "45 s", "10 min 3 s",
// "3 h 5 min", "2 d 4 h". A negative value is written as "0 s".
std::string AgeText(std::chrono::microseconds age);

}  // namespace pv::server
