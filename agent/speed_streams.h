// The members that parallel streams add to the speed test: the request's "streams", each stream's
// address, the total of the streams, and the answer's figures of each stream and of the CPU time
// of both sides.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "common/platform/cpu_times.h"

namespace pv::agent {

// The body of a speed request: the original inputs and the optional stream count (NaN when left
// out or null).
struct SpeedRequest {
  std::string hostname;
  std::string port;
  std::string comment;
  std::string AuthToken;
  double streams = std::nan("");
};
constexpr auto jsonFields(const SpeedRequest*) {
  using S = SpeedRequest;
  return std::make_tuple(json::field("hostname", &S::hostname), json::field("port", &S::port),
                         json::field("comment", &S::comment), json::field("AuthToken", &S::AuthToken),
                         json::field("streams", &S::streams));
}

// The streams a request asks for: 0 without "streams" (the single download, its answer
// unchanged), else 1 to 16. Error (for a 400 answer): "Invalid streams 0: a whole number from 1
// to 16 is allowed".
Result<int> StreamCountOf(const SpeedRequest& request);

// The address stream `stream` (1 to `streams`) downloads: `uri` with "streams" and "stream" added
// to its query, so that the sending agent knows the stream and reports its CPU time.
std::string StreamUri(const std::string& uri, int streams, int stream);

// A busiest thread above this share of one core marks a test as limited by its CPU.
inline constexpr double kCpuBoundShare = 0.9;

// What one download of test data gave.
struct DownloadOutcome {
  bool answered = false;         // the answer's headers arrived
  long status = 0;               // the answer's status code
  bool broken = false;           // reading the body ended with an error
  std::int64_t bytes = 0;        // body bytes received
  std::chrono::nanoseconds headersAfter{0};  // from the start until the headers arrived
  std::chrono::nanoseconds endedAfter{0};    // from the start until the body ended
  std::optional<CpuUse> sendingCpu;          // the sending agent's CPU trailer, when it sent one
  std::int64_t busiestThreadNs = 0;          // the CPU time of the busier of the download's two threads
};
using StreamOutcome = DownloadOutcome;

// The whole of parallel streams started together, as one download: answered when any was; broken
// when any broke off or went unanswered; the first status other than 200 (else 200); the bytes
// summed; the first headers; the last end.
DownloadOutcome TotalOf(const std::vector<DownloadOutcome>& each);

// The figures a test with streams adds to its answer.
struct StreamFigures {
  int streams = 0;
  std::vector<StreamOutcome> each;
  CpuUse fetchingCpu;
  std::optional<CpuUse> sendingCpu;  // the most each figure reached over the streams that reported it
};

// The sending side's CPU use over the streams: the largest of each figure (the streams run at the
// same time, so each reading covers about the whole test); nullopt when no stream reported one.
std::optional<CpuUse> SendingCpuOf(const std::vector<StreamOutcome>& each);

// A stream's rate in bits per second over its own time (0 ms counts as 1 ms).
std::int64_t StreamBitsPerSecond(const StreamOutcome& stream);

// The answer's added members, after "Data": "streams"; and once the test has figures
// (`figures.each` not empty): "stream_bps" (bits per second of each stream), "stream_bytes",
// "fetch_process_us", "fetch_thread_us", "fetch_wall_us" (the fetching agent's process, its
// busiest thread, the time they cover; whole microseconds), "send_process_us", "send_thread_us",
// "send_wall_us" (the sending agent's, null when it reported none), "cpu_bound" (true when either
// side's busiest thread was above 90 % of a core) and "cpu_bound_side" ("fetching", "sending",
// "both" or "").
std::string StreamMembers(const StreamFigures& figures);

}  // namespace pv::agent
