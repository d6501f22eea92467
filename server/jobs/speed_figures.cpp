// Reading the stream and CPU figures of a speed answer into the job record.
#include "server/jobs/speed_figures.h"

#include <cmath>
#include <limits>

#include "common/base/text.h"
#include "common/json/json.h"

namespace pv::server {
namespace {

// The members read; a member left out or null stays NaN (or empty).
struct AnswerFigures {
  // Doubles, so that a fraction or a huge number can be read and then turned down by wholeText.
  // NaN marks a figure the answer did not give, and wholeText turns it into an empty text.
  double streams = std::nan("");
  std::vector<double> stream_bps;
  double fetch_process_us = std::nan("");
  double fetch_thread_us = std::nan("");
  double fetch_wall_us = std::nan("");
  double send_process_us = std::nan("");
  double send_thread_us = std::nan("");
  double send_wall_us = std::nan("");
  std::string cpu_bound_side;
};
constexpr auto jsonFields(const AnswerFigures*) {
  using S = AnswerFigures;
  using json::field;
  return std::make_tuple(field("streams", &S::streams), field("stream_bps", &S::stream_bps),
                         field("fetch_process_us", &S::fetch_process_us), field("fetch_thread_us", &S::fetch_thread_us),
                         field("fetch_wall_us", &S::fetch_wall_us), field("send_process_us", &S::send_process_us),
                         field("send_thread_us", &S::send_thread_us), field("send_wall_us", &S::send_wall_us),
                         field("cpu_bound_side", &S::cpu_bound_side));
}

// A whole number >= 0 within int64, as its decimal text; empty otherwise.
std::string wholeText(double v) {
  // Written as !(v >= 0) because NaN fails every comparison, so a missing figure ends here too.
  // The upper bound lies just under 2^63 (about 9.22e18), which keeps the cast below within int64;
  // infinity is stopped by it as well.
  if (!(v >= 0) || v != std::floor(v) || v >= 9.2e18) return "";
  return std::to_string(static_cast<std::int64_t>(v));
}

}  // namespace

void ApplySpeedFigures(JobInfo& job, std::string_view answer) {
  AnswerFigures f;
  json::DecodeLenient(answer, f);
  // An empty list counts like a missing one. Returning before the first write is what leaves the
  // job untouched.
  if (f.stream_bps.empty()) return;
  const std::string streams = wholeText(f.streams);
  // A count that does not read keeps the one the job already has, unlike the figures below, which
  // are overwritten even with an empty text.
  if (!streams.empty()) job.Streams = streams;
  std::string rates;
  for (double r : f.stream_bps) {
    std::string text = wholeText(r);
    if (text.empty()) {
      // One bad rate drops the whole list, since leaving out a single entry would shift the
      // streams after it: [1,-2] is stored as "", not "1".
      rates.clear();
      break;
    }
    rates += (rates.empty() ? "" : ",") + text;
  }
  job.StreamBps = rates;
  job.FetchProcessUs = wholeText(f.fetch_process_us);
  job.FetchThreadUs = wholeText(f.fetch_thread_us);
  job.FetchWallUs = wholeText(f.fetch_wall_us);
  job.SendProcessUs = wholeText(f.send_process_us);
  job.SendThreadUs = wholeText(f.send_thread_us);
  job.SendWallUs = wholeText(f.send_wall_us);
  const std::string& side = f.cpu_bound_side;
  // Only the three known words are copied from the answer. Anything else, a missing side included,
  // becomes "no", which CpuBoundOf keeps apart from the empty text of a job without figures.
  job.CPUBound = side == "fetching" || side == "sending" || side == "both" ? side : "no";
}

std::vector<std::int64_t> StreamRates(const JobInfo& job) {
  std::vector<std::int64_t> rates;
  std::string_view rest = job.StreamBps;
  while (!rest.empty()) {
    std::string_view one = rest.substr(0, rest.find(','));
    std::optional<std::int64_t> v = ParseDecimalInt(one);
    // The signs are checked in the text as well, because "-0" is not below 0 as a number. One bad
    // piece discards the rates already read.
    if (!v || *v < 0 || one.starts_with('+') || one.starts_with('-')) return {};
    rates.push_back(*v);
    // Takes off the piece and its comma; the last piece has no comma, hence the min. With
    // "1000,2000" five characters go first, then the remaining four.
    rest.remove_prefix(std::min(rest.size(), one.size() + 1));
  }
  return rates;
}

std::string ThreadPercent(std::string_view threadUs, std::string_view wallUs) {
  std::optional<std::int64_t> thread = ParseDecimalInt(threadUs), wall = ParseDecimalInt(wallUs);
  if (!thread || !wall || *wall <= 0 || *thread < 0) return "";
  // Multiplied as doubles, so a large time cannot overflow int64. Rounded to the nearest whole
  // number and not capped at 100.
  return std::to_string(std::llround(static_cast<double>(*thread) * 100.0 / static_cast<double>(*wall)));
}

CpuBound CpuBoundOf(std::string_view member) {
  if (member == "fetching") return CpuBound::kFetching;
  if (member == "sending") return CpuBound::kSending;
  if (member == "both") return CpuBound::kBoth;
  if (member == "no") return CpuBound::kNo;
  return CpuBound::kNotMeasured;
}

std::string CpuBoundText(CpuBound bound) {
  switch (bound) {
    case CpuBound::kFetching: return "CPU-bound (fetching agent)";
    case CpuBound::kSending: return "CPU-bound (sending agent)";
    case CpuBound::kBoth: return "CPU-bound (both agents)";
    case CpuBound::kNo:
    case CpuBound::kNotMeasured: break;
  }
  return "";
}

}  // namespace pv::server
