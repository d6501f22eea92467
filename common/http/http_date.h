// Dates in HTTP headers ("Date", "Last-Modified", "If-Modified-Since").
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace pv {

// The preferred form, "Mon, 02 Jan 2006 15:04:05 GMT", whatever the locale.
std::string HttpDate(std::time_t t);

// Reads the three forms HTTP allows: the preferred one, RFC 850 ("Monday, 02-Jan-06 15:04:05
// GMT") and asctime ("Mon Jan  2 15:04:05 2006"); nullopt for anything else.
std::optional<std::time_t> ParseHttpDate(const std::string& text);

}  // namespace pv
