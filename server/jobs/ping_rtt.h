// The RTT text of a ping job, read from the agent's ping value.
#pragma once

#include <string>
#include <string_view>

namespace pv::server {

// The agent's ping value is its duration text with the first "s" removed: a decimal number and
// a unit "n", "µ", "m" or none for seconds ("850µ", "12.3456m", "1.5"); the full text with its
// "s" ("850µs", "1.5s") reads the same. Returns the time in milliseconds, exact in decimal with
// trailing zeros dropped, and " ms": "0.85 ms", "12.3456 ms", "1500 ms". A value in any other
// form is returned unchanged.
std::string PingRTT(std::string_view value);

}  // namespace pv::server
