// Job records as a server that ran for a while holds them, for the benchmarks' job files.
#pragma once

#include <chrono>

#include "server/jobs/job_record.h"

namespace pv::bench {

// A finished speed job from agent 3 to agent 7, updated now: the largest kind of record the
// server writes.
inline server::JobInfo FinishedSpeedJob() {
  server::JobInfo j;
  j.Type = "speed";
  j.State = "complete";
  j.Source = "3 (lab-sender.example.net)";
  j.Destination = "7 (branch-office-fetcher.example.net)";
  j.Duration = "10";
  j.RTT = "35 ms";
  j.Speed = "94.2 Mbps";
  j.Size = "112.3 MB";
  j.Status = "success";
  j.Updated = server::FormatJobTime(std::chrono::system_clock::now());
  return j;
}

}  // namespace pv::bench
