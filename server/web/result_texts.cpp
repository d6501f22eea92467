// Result values for people.
#include "server/web/result_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "server/jobs/speed_figures.h"

namespace pv::server {
namespace {

// Turns measured values into short texts. Significant does the rounding for times, rates and
// sizes; unitFor picks a decimal unit from one of two tables, and inUnit joins both steps. The
// speed job texts add their own wording around parsed figures and give an empty string when there
// are none. Nothing here keeps state.
constexpr Unit kThroughputUnits[] = {{"bps", 1}, {"Kbps", 1e3}, {"Mbps", 1e6}, {"Gbps", 1e9}, {"Tbps", 1e12}};
constexpr Unit kSizeUnits[] = {{"B", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}, {"PB", 1e15}};

// Takes the last unit whose scale does not exceed `v`, so the table must be in ascending order:
// 999e6 gives Mbps, 1e9 gives Gbps. Values below 1, zero included, get the first unit.
template <std::size_t N>
const Unit& unitFor(const Unit (&units)[N], double v) {
  const Unit* u = &units[0];
  for (const Unit& candidate : units) {
    if (v >= candidate.scale) u = &candidate;
  }
  return *u;
}

template <std::size_t N>
std::string inUnit(const Unit (&units)[N], double v) {
  const Unit& u = unitFor(units, v);
  // Plain counts (bits, bytes) are whole numbers.
  return Significant(v / u.scale, 3, u.scale == 1 ? 0 : 1) + " " + u.name;
}

}  // namespace

std::string Significant(double v, int digits, int maxDecimals) {
  int decimals = 0;
  // Zero has no logarithm, so it skips this and prints as "0".
  if (v != 0 && std::isfinite(v)) {
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // For 0.076515 the magnitude is -2, giving 2 + 2 = 4 decimals and "0.0765". For 1234 the
    // result would be -1, which the clamp lifts to 0, so the whole part stays complete.
    decimals = std::clamp(digits - 1 - magnitude, 0, maxDecimals);
    // Rounding may carry into the next power of ten (9.996 -> "10.00"): one decimal fewer then.
    char probe[64];
    std::snprintf(probe, sizeof probe, "%.*f", decimals, v);
    // The carry is read back from the printed text, so it matches the rounding of printf. 9.996
    // ends as "10.0".
    if (decimals > 0 && std::fabs(std::strtod(probe, nullptr)) >= std::pow(10.0, magnitude + 1)) --decimals;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string CellState(const PairLatest* latest) {
  if (!latest) return "none";
  // Checked before `degraded`, so that mark matters only for a success.
  if (latest->latest.outcome != JobOutcome::kSuccess) return "down";
  return latest->latest.degraded.empty() ? "up" : "degraded";
}

std::string RttText(double ms) { return Significant(ms, 3, 6) + " ms"; }

std::string RttText(JobKind kind, double ms) {
  if (kind == JobKind::kPing) return RttText(ms);
  // Rounds down before formatting: 3.9 reads "3 ms".
  return ms < 1 ? "< 1 ms" : Significant(std::floor(ms), 1, 0) + " ms";
}

std::string RttText(JobKind kind, double ms, std::int32_t resolutionUs) {
  if (resolutionUs <= 0) return RttText(kind, ms);
  return Significant(ms, 3, MillisDecimals(resolutionUs)) + " ms";
}

Unit ThroughputUnit(double maxBitsPerSecond) { return unitFor(kThroughputUnits, maxBitsPerSecond); }

std::string ThroughputText(double bitsPerSecond) { return inUnit(kThroughputUnits, bitsPerSecond); }

std::string StreamsText(const JobInfo& job) {
  const std::vector<std::int64_t> rates = StreamRates(job);
  if (rates.empty()) return "";
  std::string text = std::to_string(rates.size()) + (rates.size() == 1 ? " stream: " : " streams: ");
  for (std::size_t i = 0; i < rates.size(); ++i)
    text += (i ? ", " : "") + ThroughputText(static_cast<double>(rates[i]));
  return text;
}

std::string CpuText(const JobInfo& job) {
  const std::string fetching = ThreadPercent(job.FetchThreadUs, job.FetchWallUs);
  const std::string sending = ThreadPercent(job.SendThreadUs, job.SendWallUs);
  // One known side is enough for the full sentence; the other then reads "not reported".
  if (fetching.empty() && sending.empty()) return "";
  // A no-break space keeps each figure whole where the line wraps.
  auto side = [](const std::string& percent) { return percent.empty() ? std::string("not reported") : percent + "\u00a0%"; };
  return "Busiest thread, share of a core: fetching agent " + side(fetching) + ", sending agent " + side(sending);
}

std::string SizeText(double bytes) { return inUnit(kSizeUnits, bytes); }

std::string AgeText(double seconds) {
  // Also catches negative ages, from a time ahead of the clock. The later steps cut off: 3599 s is
  // "59 min ago".
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(static_cast<long>(seconds / 60)) + " min ago";
  if (seconds < 86400) return std::to_string(static_cast<long>(seconds / 3600)) + " h ago";
  return std::to_string(static_cast<long>(seconds / 86400)) + " d ago";
}

}  // namespace pv::server
