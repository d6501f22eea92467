// The test data stream that speed tests download, and its length rule.
#pragma once

#include <cstdint>

#include "common/http/http.h"

namespace pv {

// GET /rest/v1/testdata?seconds=N: streams a random 1024-byte block, repeated, for N seconds
// (at least one block, whatever N).
void TestData(http::ResponseWriter& w, http::Request& r);

// The stream length rule: "seconds" absent or empty is 1; a value that is not a decimal integer
// (optional sign) in the signed 64-bit range is 1; others as given.
std::int64_t TestDataSeconds(const http::Request& r);

}  // namespace pv
