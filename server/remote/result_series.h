// The time series of one stored result, named and labelled as /metrics names them, and their
// remote-write form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/jobs/job_record.h"

namespace pv::server {

// One sample of one series: its name, its labels other than the name (sorted by name), its
// value and the result's own time in milliseconds since 1970.
struct ResultSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::int64_t timestampMs = 0;
};

// The samples of a final job, in the families of /metrics and with their labels (type, source,
// destination, and port for a connect test whose record names it): pathvane_latest_success (1
// or 0), and for a success pathvane_latest_rtt_seconds and, for speed,
// pathvane_latest_throughput_bytes_per_second when the record holds them. Stamped with the
// record's `Updated`. Empty for a record that /metrics would not count as a result: one that
// awaits its result, is of no known type, has neither "success" nor "failed" as its status,
// or carries no time.
std::vector<ResultSample> ResultSamples(const JobInfo& job);

// The samples as one remote-write message (protobuf): one time series each, "__name__" first
// among its labels. Several such messages joined end to end read as one message holding all
// their series, so that a batch is the concatenation of its results' messages.
std::string EncodeResultMessage(const std::vector<ResultSample>& samples);

}  // namespace pv::server
