// The test data stream that speed tests download, and its length rule.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/http/http.h"

namespace pv {

// GET /rest/v1/testdata?seconds=N: streams a random 1024-byte block, repeated, for N seconds
// (at least one block, whatever N), within the write limit TestDataWriteLimit(N).
void TestData(http::ResponseWriter& w, http::Request& r);

// The stream's time to the last byte beyond its asked seconds: the last writes still drain
// through the connection's buffers after the stream's clock has run out.
inline constexpr std::chrono::seconds kTestDataWriteMargin{10};
// The longest stream the write limit covers: a fetching agent reads for 60 s at most.
inline constexpr std::chrono::seconds kLongestTestDataSeconds{60};

// The write limit of a stream of `seconds`: the asked seconds (0 to 60) plus the margin; longer
// than the server's own limit it replaces that for this answer only.
std::chrono::seconds TestDataWriteLimit(std::int64_t seconds);

// The stream length rule: "seconds" absent or empty is 1; a value that is not a decimal integer
// (optional sign) in the signed 64-bit range is 1; others as given.
std::int64_t TestDataSeconds(const http::Request& r);

}  // namespace pv
