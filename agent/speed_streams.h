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
// On a loaded machine a side that is short of CPU gets less than that: its threads are ready to
// run but wait for a core. What tells it from a side held back by the network is where its
// socket thread waited: a side the network (or the peer) holds back waits for its socket, one
// short of CPU finds its socket always ready. So, where the platform counts the busiest thread's
// switches (Linux), a side whose busiest thread used at least kCpuStarvedFloor of a core and whose
// socket thread waited for the socket less than kSocketWaitShare of the test was limited by its
// CPU. The floor keeps a test that did almost nothing from being called CPU-bound.
inline constexpr double kCpuStarvedFloor = 0.1;
inline constexpr double kSocketWaitShare = 0.1;

// Whether one side's CPU limited the test (the rules above); `socketWaitNs` is the time its
// stream's socket thread waited for the socket, nullopt when unknown.
bool SideCpuBound(const CpuUse& use, std::optional<std::int64_t> socketWaitNs);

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
  std::optional<ThreadSwitches> busiestThreadSwitches;  // its switches, where they are counted
  std::int64_t socketWaitNs = 0;                 // the receiving thread's waits for the socket
  std::optional<std::int64_t> sendingSocketWaitNs;  // the sending agent's sends' waits, from its trailer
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
  // Each side's socket waits over the stream of its busiest thread; nullopt when unknown.
  std::optional<std::int64_t> fetchingSocketWaitNs;
  std::optional<std::int64_t> sendingSocketWaitNs;
};

// The sending side's CPU use over the streams: the largest of each figure (the streams run at the
// same time, so each reading covers about the whole test), and the switches of the stream whose
// busiest thread used the most; nullopt when no stream reported one. `socketWaitNs`, when given,
// receives that stream's socket waits.
std::optional<CpuUse> SendingCpuOf(const std::vector<StreamOutcome>& each,
                                   std::optional<std::int64_t>* socketWaitNs = nullptr);

// A stream's rate in bits per second over its own time (0 ms counts as 1 ms).
std::int64_t StreamBitsPerSecond(const StreamOutcome& stream);

// The answer's added members, after "Data": "streams"; and once the test has figures
// (`figures.each` not empty): "stream_bps" (bits per second of each stream), "stream_bytes",
// "fetch_process_us", "fetch_thread_us", "fetch_wall_us" (the fetching agent's process, its
// busiest thread, the time they cover; whole microseconds), "send_process_us", "send_thread_us",
// "send_wall_us" (the sending agent's, null when it reported none), "cpu_bound" (true when either
// side was limited by its CPU, SideCpuBound) and "cpu_bound_side" ("fetching", "sending",
// "both" or ""); then "fetch_thread_voluntary", "fetch_thread_involuntary", "send_thread_voluntary"
// and "send_thread_involuntary": the context switches of each side's busiest thread over the test
// (counts; null where that side's platform counts none or the sending agent reported none);
// "fetch_socket_wait_us" and "send_socket_wait_us": the time each side's socket thread waited
// for its socket (whole microseconds; null when unknown).
std::string StreamMembers(const StreamFigures& figures);

}  // namespace pv::agent
