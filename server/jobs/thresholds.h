// A schedule's thresholds (highest RTT, highest loss, lowest throughput) and the rule that calls
// a scheduled run's result "degraded" when it crosses one of them.
#pragma once

#include <optional>
#include <string>

#include "common/base/result.h"
#include "server/jobs/job_record.h"

namespace pv::server {

struct Schedule;

// The thresholds of a schedule; nullopt where none is set.
struct Thresholds {
  std::optional<double> maxRttMs;         // RTT (ping) or connect time (connect, speed) above it
  std::optional<double> maxLossPercent;   // loss of a probe series above it
  std::optional<double> minBitsPerSecond;  // speed throughput below it
};

// The thresholds of three texts as a schedule stores them (empty for none): a decimal number of
// milliseconds above 0 (at most 600000), a percentage from 0 to below 100, a number of bits per
// second above 0 (at most 1e13). Errors (kInvalid): "Invalid maximum RTT ...", "Invalid maximum
// loss ...", "Invalid minimum throughput ...", each with the rule.
Result<Thresholds> ParseThresholds(const std::string& maxRtt, const std::string& maxLoss, const std::string& minSpeed);

// The thresholds of a stored schedule; a text that does not read (a file edited by hand) sets none.
Thresholds ThresholdsOf(const Schedule& schedule);

// What of `job` crosses `t`, in words joined by "; " ("RTT 25.1 ms above 20 ms; loss 5.000 %
// above 2 %"); empty when nothing does. A job whose Status is not "success" is failed, never
// degraded, and gives "". The values compared are the record's: the RTT (a series' mean), the
// Loss of a series, the Speed of a speed job. Crossing means strictly above a maximum, strictly
// below a minimum. The RTT is written with no digit finer than the record's Resolution allows.
std::string DegradedText(const JobInfo& job, const Thresholds& t);

// A number of bits per second for people: "100 Mbps", "1.5 Gbps", "800 bps".
std::string BitsPerSecondText(double bps);

}  // namespace pv::server
