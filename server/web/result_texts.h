// Result values for people: one decimal unit system (ms, bps with K/M/G, bytes with KB/MB/GB
// as powers of 1000) and no more digits than the stored value holds.
#pragma once

#include <cstdint>
#include <string>

#include "server/jobs/job_record.h"
#include "server/jobs/job_index.h"

namespace pv::server {

// `v` with `digits` significant digits, but never more than `maxDecimals` decimals and never
// fewer than the whole part: Significant(0.076515, 3, 6) is "0.0765", (1234, 3, 6) "1234".
std::string Significant(double v, int digits, int maxDecimals);

// How a pair's latest result shows: "up" (success), "degraded" (success past a threshold of its
// schedule), "down" (the test failed: its reason says why), "none" (no result).
std::string CellState(const PairLatest* latest);

// A round-trip time with three significant digits: "0.0765 ms", "4.52 ms", "35.0 ms", "121 ms".
std::string RttText(double ms);
// The time of a result of `kind`: connect and speed times are whole milliseconds, cut down by
// the agent, so 0 reads "< 1 ms" and 3 "3 ms"; a ping time as RttText.
std::string RttText(JobKind kind, double ms);
// The same with the step of the agent's clock in µs (the record's Resolution; 0 when unknown,
// which gives the form above): three significant digits, never a digit finer than the step, so
// "0.412 ms" at 1 µs, "3 ms" at 1 ms.
std::string RttText(JobKind kind, double ms, std::int32_t resolutionUs);


// A decimal multiple and its name ("Mbps", 1e6) for showing many values in one unit.
struct Unit {
  const char* name;
  double scale;
};
// The unit of throughputs up to `maxBitsPerSecond`: bps, Kbps, Mbps, Gbps or Tbps.
Unit ThroughputUnit(double maxBitsPerSecond);

// A throughput in its own unit, three significant digits and at most one decimal (the records
// keep one): "941 Mbps", "12.4 Gbps", "8.0 Mbps".
std::string ThroughputText(double bitsPerSecond);

// The texts of a speed job's stream figures (speed_figures.h): "4 streams: 2.4 Gbps, 2.3 Gbps,
// 2.4 Gbps, 2.4 Gbps" ("" without StreamBps), and "Busiest thread, share of a core: fetching
// agent 97 %, sending agent 88 %" (a no-break space before each "%"; "not reported" for a side
// without figures; "" when neither has them).
std::string StreamsText(const JobInfo& job);
std::string CpuText(const JobInfo& job);

// A data size in decimal units, as ThroughputText: "588 MB", "1.3 GB", "512 B".
std::string SizeText(double bytes);

// How long ago: "just now" (under a minute), "5 min ago", "3 h ago", "2 d ago".
std::string AgeText(double seconds);

}  // namespace pv::server
