// Calendar time of the platform: seconds since the epoch broken down into date and time, and
// dates read back from text.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace pv {

std::tm UtcTime(std::time_t t);
std::tm LocalTime(std::time_t t);

// Reads all of `text` in `format` (the conversions %a %A %b %d %e %H %M %S %y %Y, in English
// names) as a UTC time; nullopt when the text does not fit.
std::optional<std::time_t> ParseUtcTime(const std::string& text, const char* format);

}  // namespace pv
