// A result's samples and their remote-write message.
#include "server/remote/result_series.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "common/base/text.h"
#include "server/jobs/job_index.h"
#include "server/remote/remote_write.pb.h"

namespace pv::server {

// Builds the labels and the timestamp once and copies them into each sample through `add`, so the
// samples of one result differ only in name and value. They come out in the order rtt, throughput,
// degraded, loss, success; degraded and success are there for a failed result too.
std::vector<ResultSample> ResultSamples(const JobInfo& job) {
  const JobKind kind = KindOf(job.Type);
  const bool success = job.Status == "success";
  // Status alone does not settle it: a pending record can already read "failed", and its state
  // keeps it out.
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
  // The port was added last but belongs between destination and source, so the sort comes after
  // it.
  std::sort(labels.begin(), labels.end());
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(updated->time_since_epoch()).count();

  std::vector<ResultSample> out;
  auto add = [&](const char* name, double value) { out.push_back(ResultSample{name, labels, value, ms}); };
  if (success) {
    std::optional<double> rtt = RttMilliseconds(job.RTT);
    // A connect record with its time in microseconds gives that time, as /metrics does.
    if (std::optional<std::int64_t> us = ParseDecimalInt(job.ConnectUs); kind == JobKind::kConnect && rtt && us && *us >= 0)
      rtt = static_cast<double>(*us) / 1000;
    // From milliseconds to seconds: a ConnectUs of 412 became 0.412 above and gives 0.000412 here.
    if (rtt) add("pathvane_latest_rtt_seconds", *rtt / 1000);
    if (kind == JobKind::kSpeed) {
      if (std::optional<double> bps = SpeedBitsPerSecond(job.Speed))
        add("pathvane_latest_throughput_bytes_per_second", *bps / 8);
    }
  }
  add("pathvane_latest_degraded", job.Degraded.empty() ? 0 : 1);
  // A probe series' loss, rounded as /metrics rounds it (a thousandth of a percent).
  double loss = 0;
  const char* end = job.Loss.data() + job.Loss.size();
  // The text must be a bare number to its end, so "N/A" or "20 %" gives no sample. A loss of 20 is
  // scaled to 20000, rounded, then divided down to the ratio 0.2.
  if (auto [p, ec] = std::from_chars(job.Loss.data(), end, loss);
      success && !job.Loss.empty() && ec == std::errc() && p == end && loss >= 0)
    add("pathvane_latest_loss_ratio", std::round(static_cast<double>(static_cast<float>(loss)) * 1000) / 100000);
  add("pathvane_latest_success", success ? 1 : 0);
  return out;
}

std::string EncodeResultMessage(const std::vector<ResultSample>& samples) {
  remote::WriteRequest message;
  for (const ResultSample& s : samples) {
    remote::TimeSeries* series = message.add_timeseries();
    // "__name__" goes first because '_' sorts before the lower-case letters, which keeps the whole
    // label list in order as long as s.labels is sorted.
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
