// The test data stream that speed tests download, and its length rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/http/http.h"
#include "common/platform/cpu_times.h"
#include "common/secrets/test_data_ticket.h"

namespace pv {

// GET /rest/v1/testdata?seconds=N: streams a random 1024-byte block, repeated, for N seconds
// (at least one block, whatever N), within the write limit TestDataWriteLimit(N).
// With "&streams=S&stream=I" (one of S parallel streams of a speed test) the stream also ends
// with the trailer kCpuTrailer: this process's CPU use over the stream (CpuTrailerText), and,
// where the platform counts switches, kWaitsTrailer: what its busiest thread and its sends waited
// for over the stream (WaitsTrailerText); a slot out of its rule is answered 400 with the reason
// of TestDataSlotOf.
void TestData(http::ResponseWriter& w, http::Request& r);

// The most parallel streams one speed test may ask for.
inline constexpr std::int64_t kMaxTestStreams = 16;

// The stream a request names: {0, 0} without "streams" and "stream"; else "streams" a whole number
// from 1 to 16 and "stream" one from 1 to "streams". Errors (kInvalid): "Invalid streams X: a whole
// number from 1 to 16 is allowed", "Invalid stream X: a whole number from 1 to S is allowed".
Result<TestDataStreamSlot> TestDataSlotOf(const http::Request& r);

// The trailer that carries the sending side's CPU use, and its text:
// "process_us=P, thread_us=T, wall_us=W" (whole microseconds: all threads of the process, its
// busiest thread, and the time between the two readings).
inline constexpr std::string_view kCpuTrailer = "Pathvane-Cpu";
std::string CpuTrailerText(const CpuUse& use);
// Reads that text back; nullopt when it is not in that form.
std::optional<CpuUse> ParseCpuTrailer(std::string_view text);

// What a stream's sending side waited for: its busiest thread's context switches and the time
// the stream's sends waited for room in the socket.
struct StreamWaits {
  ThreadSwitches switches;
  std::int64_t socketWaitNs = 0;
};
// Its trailer, a field of its own so that a peer that reads only kCpuTrailer (and refuses keys
// it does not know there) still reads that: "voluntary=V, involuntary=I, socket_wait_us=W"
// (counts and whole microseconds over the stream; the switches of the thread whose time is
// kCpuTrailer's thread_us).
inline constexpr std::string_view kWaitsTrailer = "Pathvane-Cpu-Waits";
std::string WaitsTrailerText(const StreamWaits& waits);
// Reads that text back; nullopt when it is not in that form.
std::optional<StreamWaits> ParseWaitsTrailer(std::string_view text);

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
