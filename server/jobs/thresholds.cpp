// Schedule thresholds and the degraded rule.
#include "server/jobs/thresholds.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/base/text.h"
#include "server/jobs/job_index.h"
#include "server/jobs/schedules.h"

namespace pv::server {
namespace {

// A whole decimal text as a finite number; nullopt otherwise.
std::optional<double> numberOf(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// An empty text: no threshold; otherwise a number inside (low, high], or [low, high) when
// `lowIncluded`; a refusal with `message` else.
Result<std::optional<double>> limitOf(const std::string& text, double low, double high, bool lowIncluded,
                                      const char* message) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::optional<double>();
  const std::optional<double> v = numberOf(t);
  const bool inside = v && (lowIncluded ? *v >= low && *v < high : *v > low && *v <= high);
  if (!inside) return Error{std::string(message) + " " + std::string(t) + ": " +
                                (lowIncluded ? "a percentage from 0 to below 100 is allowed"
                                             : "a number above 0 is allowed"),
                            ErrorKind::kInvalid};
  return v;
}

// A limit as a plain decimal, without an exponent or trailing zeros: "20", "0.5", "0.000001".
std::string shortNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// The RTT as the record holds it, cut to the digits its clock's step allows ("187.2345 ms" at
// 1 µs is "187.235 ms"); as stored when the step is not known.
std::string rttText(const JobInfo& job, double ms) {
  std::optional<std::int32_t> step = ResolutionMicros(job.Resolution);
  if (!step && job.Type == "connect" && ParseDecimalInt(job.ConnectUs)) step = 1;  // the microseconds it holds
  if (!step) return job.RTT;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", MillisDecimals(*step), ms);
  std::string out = buf;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + " ms";
}

}  // namespace

Result<Thresholds> ParseThresholds(const std::string& maxRtt, const std::string& maxLoss, const std::string& minSpeed) {
  Result<std::optional<double>> rtt = limitOf(maxRtt, 0, 600000, false, "Invalid maximum RTT");
  if (!rtt.ok()) return rtt.error();
  Result<std::optional<double>> loss = limitOf(maxLoss, 0, 100, true, "Invalid maximum loss");
  if (!loss.ok()) return loss.error();
  Result<std::optional<double>> speed = limitOf(minSpeed, 0, 1e13, false, "Invalid minimum throughput");
  if (!speed.ok()) return speed.error();
  return Thresholds{*rtt, *loss, *speed};
}

Thresholds ThresholdsOf(const Schedule& schedule) {
  Thresholds t;
  if (auto v = ParseThresholds(schedule.MaxRTT, "", ""); v.ok()) t.maxRttMs = v->maxRttMs;
  if (auto v = ParseThresholds("", schedule.MaxLoss, ""); v.ok()) t.maxLossPercent = v->maxLossPercent;
  if (auto v = ParseThresholds("", "", schedule.MinSpeed); v.ok()) t.minBitsPerSecond = v->minBitsPerSecond;
  return t;
}

std::string BitsPerSecondText(double bps) {
  static constexpr const char* kUnits[] = {"bps", "Kbps", "Mbps", "Gbps", "Tbps"};
  std::size_t i = 0;
  while (i + 1 < std::size(kUnits) && std::fabs(bps) >= 1000) bps /= 1000, ++i;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.4g", bps);
  return std::string(shown) + " " + kUnits[i];
}

std::string DegradedText(const JobInfo& job, const Thresholds& t) {
  if (job.Status != "success") return "";
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  if (t.maxRttMs) {
    std::optional<double> ms = RttMilliseconds(job.RTT);
    // A connect time in microseconds is judged by that, not by its whole milliseconds.
    if (const std::optional<std::int64_t> us = ParseDecimalInt(job.ConnectUs); ms && us && job.Type == "connect")
      ms = static_cast<double>(*us) / 1000;
    if (ms && *ms > *t.maxRttMs) add("RTT " + rttText(job, *ms) + " above " + shortNumber(*t.maxRttMs) + " ms");
  }
  if (t.maxLossPercent) {
    if (const std::optional<double> loss = numberOf(TrimSpace(job.Loss)); loss && *loss > *t.maxLossPercent)
      add("loss " + job.Loss + " % above " + shortNumber(*t.maxLossPercent) + " %");
  }
  if (t.minBitsPerSecond) {
    if (const std::optional<double> bps = SpeedBitsPerSecond(job.Speed); bps && *bps < *t.minBitsPerSecond)
      add("throughput " + job.Speed + " below " + BitsPerSecondText(*t.minBitsPerSecond));
  }
  return out;
}

}  // namespace pv::server
