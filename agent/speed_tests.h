// The speed test: starting a download from another agent, reading its result by reference,
// and its records (the test data stream it downloads is in common/http/test_data.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/http.h"
#include "common/http/test_data.h"
#include "common/json/json.h"
#include "common/json/records.h"
#include "agent/speed_streams.h"

namespace pv::agent {

using SpeedClock = std::chrono::steady_clock;

// One speed test as kept in the list and answered (without `created`, and with AuthToken empty).
struct SpeedTestStruct {
  std::string uri;
  std::string state;   // "pending", then "complete"; empty only in the answer for an unknown reference
  std::string uuid;
  std::string AuthToken;
  std::optional<std::vector<ResultDataStruct>> Data;
  SpeedClock::time_point created{};
  int streams = 0;      // the parallel streams asked for; 0: the single download
  std::string members;  // the answer's members after "Data" (speed_streams.h); empty without streams
};

constexpr auto jsonFields(const SpeedTestStruct*) {
  using S = SpeedTestStruct;
  using json::field;
  return std::make_tuple(field("uri", &S::uri), field("state", &S::state), field("uuid", &S::uuid),
                         field("AuthToken", &S::AuthToken), field("Data", &S::Data));
}

// How long a record stays readable.
inline constexpr std::chrono::seconds kSpeedTestRetention{120};

// Creates the empty list of speed tests (start-up), dropping any records.
void ResetSpeedTests();

// Downloads `uri` (http or https only) with "Authorization: Bearer <token>", without certificate
// verification or proxy, within `limit` for the whole exchange, discarding the body. The sending
// agent's CPU trailer, when it sent one, is read into sendingCpu.
DownloadOutcome DownloadTestData(const std::string& uri, const std::string& token, std::chrono::milliseconds limit);

// Downloads `streams` (1 to 16) streams of `uri` at the same time (StreamUri), each on a thread of
// its own and within `limit`, and reads this process's CPU use over them. Times are from the
// common start.
StreamFigures DownloadStreams(const std::string& uri, const std::string& token, int streams,
                              std::chrono::milliseconds limit);

// The three result items of an answered download ("RTT", "Throughput", "Data Size"); their
// status is "failed" when the body broke off or the status was not 200. Logs the speed line.
std::vector<ResultDataStruct> SpeedResults(const DownloadOutcome& outcome);

// The task of one test: downloads, then replaces the pending record by the completed one.
void TestSpeed(SpeedTestStruct test);

// POST /rest/v1/speed: starts a test and answers its pending record at once.
void TestSpeedPost(http::ResponseWriter& w, http::Request& r);
// GET /rest/v1/speed/{Reference}: answers the record, or the empty record.
void TestSpeedGet(http::ResponseWriter& w, http::Request& r);
}  // namespace pv::agent
