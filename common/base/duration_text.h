// Durations as text: hours, minutes and seconds with a fraction, or one sub-second unit.
#pragma once

#include <chrono>
#include <string>

namespace pv {

// "0s", "850µs" (U+00B5), "12.3456ms", "1.5s", "1m2.5s", "2h0m0s", negative "-1.5s": exact to the
// nanosecond, trailing zeros removed. Thread-safe.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace pv
