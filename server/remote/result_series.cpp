// A result's samples and their remote-write message.
#include "server/remote/result_series.h"

#include <algorithm>
#include <chrono>

#include "server/jobs/job_index.h"
#include "server/remote/remote_write.pb.h"

namespace pv::server {

std::vector<ResultSample> ResultSamples(const JobInfo& job) {
  const JobKind kind = KindOf(job.Type);
  const bool success = job.Status == "success";
  if (kind == JobKind::kOther || AwaitsResult(JobStateOf(job.State)) || (!success && job.Status != "failed") ||
      job.Updated == kZeroJobTime)
    return {};
  const std::optional<JobTime> updated = ParseJobTime(job.Updated);
  if (!updated) return {};

  std::vector<std::pair<std::string, std::string>> labels = {
      {"destination", job.Destination}, {"source", job.Source}, {"type", std::string(KindName(kind))}};
  if (kind == JobKind::kConnect) {
    if (std::string port = RecordedPort(job.Port); !port.empty()) labels.emplace_back("port", std::move(port));
  }
  std::sort(labels.begin(), labels.end());
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(updated->time_since_epoch()).count();

  std::vector<ResultSample> out;
  auto add = [&](const char* name, double value) { out.push_back(ResultSample{name, labels, value, ms}); };
  if (success) {
    if (std::optional<double> rtt = RttMilliseconds(job.RTT)) add("pathvane_latest_rtt_seconds", *rtt / 1000);
    if (kind == JobKind::kSpeed) {
      if (std::optional<double> bps = SpeedBitsPerSecond(job.Speed))
        add("pathvane_latest_throughput_bytes_per_second", *bps / 8);
    }
  }
  add("pathvane_latest_success", success ? 1 : 0);
  return out;
}

std::string EncodeResultMessage(const std::vector<ResultSample>& samples) {
  remote::WriteRequest message;
  for (const ResultSample& s : samples) {
    remote::TimeSeries* series = message.add_timeseries();
    remote::Label* name = series->add_labels();
    name->set_name("__name__");
    name->set_value(s.name);
    for (const auto& [n, v] : s.labels) {
      remote::Label* label = series->add_labels();
      label->set_name(n);
      label->set_value(v);
    }
    remote::Sample* sample = series->add_samples();
    sample->set_value(s.value);
    sample->set_timestamp(s.timestampMs);
  }
  return message.SerializeAsString();
}

}  // namespace pv::server
