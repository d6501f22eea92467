// The figures a fetching agent adds to a speed answer when the test asked for parallel streams:
// each stream's rate and the CPU time of both sides, read into the job's members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/job_record.h"

namespace pv::server {

// The most parallel streams a speed test may ask for.
inline constexpr std::int64_t kMaxSpeedStreams = 16;

// Reads a completed speed answer's stream members ("streams", "stream_bps", "fetch_process_us",
// "fetch_thread_us", "fetch_wall_us", "send_process_us", "send_thread_us", "send_wall_us",
// "cpu_bound_side") into the job's Streams ... CPUBound. An answer without "stream_bps" leaves
// the job as it is; a figure that is missing, null or not a whole number >= 0 stays empty.
void ApplySpeedFigures(JobInfo& job, std::string_view answer);

// Each stream's rate of a job (StreamBps), in bits per second; empty when it has none or when the
// member does not read as such a list.
std::vector<std::int64_t> StreamRates(const JobInfo& job);

// The busiest thread's share of a core of one side (thread and wall microseconds), as a whole
// percentage ("97"); empty when either figure is missing or the wall time is 0.
std::string ThreadPercent(std::string_view threadUs, std::string_view wallUs);

// A job's CPUBound member as the pages use it.
enum class CpuBound : std::uint8_t { kNotMeasured, kNo, kFetching, kSending, kBoth };
CpuBound CpuBoundOf(std::string_view member);

// The flag in words for pages: "CPU-bound (fetching agent)", "CPU-bound (sending agent)",
// "CPU-bound (both agents)", or empty when not bound or not measured.
std::string CpuBoundText(CpuBound bound);

}  // namespace pv::server
