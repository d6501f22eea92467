// The series members of the ping and connect requests and answers.
#include "common/http/series_members.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "common/json/json.h"

namespace pv {

namespace {

using std::chrono::nanoseconds;

// A number as the caller wrote it, near enough for a message ("0.1", "2.5", "1e+06").
std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Thousandths as a decimal with three places ("12.345", "-0.001").
std::string thousandthsText(int64_t thousandths) {
  const char* sign = thousandths < 0 ? "-" : "";
  // The magnitude is taken in unsigned arithmetic, where negating even the smallest int64_t is
  // defined. The sign is kept apart because -1 / 1000 is 0 and would print without it.
  uint64_t v = thousandths < 0 ? 0 - static_cast<uint64_t>(thousandths) : static_cast<uint64_t>(thousandths);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64, sign, v / 1000, v % 1000);
  return buf;
}

// Seconds without trailing zeros ("0.2", "1", "0.25").
std::string secondsText(nanoseconds t) {
  std::string text = std::to_string(t.count() / 1'000'000'000);
  int64_t fraction = t.count() % 1'000'000'000;
  if (fraction == 0) return text;
  char buf[16];
  // Zero padding keeps the decimal places: 50 ms gives "050000000", which is trimmed to "05" for
  // "0.05". The fraction is not zero here, so a digit remains after trimming.
  std::snprintf(buf, sizeof buf, "%09" PRId64, fraction);
  std::string digits = buf;
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + "." + digits;
}

}  // namespace

RequestInput InputsOf(const ProbeRequest& request) {
  return RequestInput{request.hostname, request.port, request.comment, request.AuthToken};
}

// The checks run in order and the first failure is the one reported; the interval and series
// checks rely on a count already known to be whole and in range.
Result<std::optional<SeriesPlan>> SeriesPlanOf(const ProbeRequest& request, std::chrono::milliseconds window) {
  const bool hasCount = !std::isnan(request.count);
  const bool hasInterval = !std::isnan(request.interval);
  if (!hasCount) {
    if (hasInterval) return Error{"Invalid interval: it needs a count", ErrorKind::kInvalid};
    // Success that holds no plan, which callers must tell apart from an error.
    return std::optional<SeriesPlan>();
  }
  if (!(request.count >= 1 && request.count <= kMaxCount) || request.count != std::floor(request.count)) {
    return Error{"Invalid count " + numberText(request.count) + ": a whole number from 1 to " +
                     std::to_string(kMaxCount) + " is allowed",
                 ErrorKind::kInvalid};
  }
  // The cap of 1e6 in the minimum test only keeps llround in range: 1e300 is compared as 1e15 ns,
  // passes, and is then turned down by the series limit, which uses the uncapped value.
  const double interval = hasInterval ? request.interval : static_cast<double>(kDefaultInterval.count());
  // Compared in whole nanoseconds, so that 0.2 written in decimal is exactly the minimum.
  if (!(interval * 1e9 >= 0) || std::llround(std::min(interval, 1e6) * 1e9) < nanoseconds(kMinInterval).count()) {
    return Error{"Invalid interval " + numberText(request.interval) + ": at least " + secondsText(kMinInterval) +
                     " seconds is allowed",
                 ErrorKind::kInvalid};
  }
  // The 1e-9 allows for rounding in the product. As count is at least 1, passing this also holds
  // the interval to about 300 s, so the conversion to nanoseconds below cannot overflow.
  if (request.count * interval > static_cast<double>(kMaxSeries.count()) + 1e-9) {
    return Error{"Invalid series: count times interval is " + numberText(request.count * interval) +
                     " seconds, at most " + std::to_string(kMaxSeries.count()) + " are allowed",
                 ErrorKind::kInvalid};
  }
  SeriesPlan plan;
  plan.count = static_cast<int>(request.count);
  // Rounded, not truncated, so that a decimal whose product lands just under a whole nanosecond
  // does not lose one.
  plan.interval = nanoseconds(std::llround(interval * 1e9));
  plan.window = window;
  return std::optional<SeriesPlan>(plan);
}

std::chrono::milliseconds SeriesLength(const SeriesPlan& plan) {
  return std::chrono::ceil<std::chrono::milliseconds>((plan.count - 1) * plan.interval) + plan.window +
         std::chrono::seconds(1);
}

std::string MillisText(nanoseconds t) {
  // Microseconds, rounded half away from zero.
  int64_t us = t.count() >= 0 ? (t.count() + 500) / 1000 : (t.count() - 500) / 1000;
  // 12,345,678 ns becomes 12,346 us and prints as "12.346".
  return thousandthsText(us);
}

std::string WithMembers(std::string answer, const std::string& members) {
  if (members.empty() || answer.empty() || answer.back() != '}') return answer;
  answer.pop_back();
  // With the brace removed, a last '{' means the object was empty, so "{}" gets no comma before
  // the first member.
  answer += answer.back() == '{' ? "" : ",";
  answer += members;
  answer += '}';
  return answer;
}

std::string ClockMembers(const ProbeClock& clock) {
  std::string out = "\"clock\":";
  json::AppendQuoted(out, clock.name);
  out += ",\"resolution_us\":" + std::to_string(clock.resolutionUs);
  return out;
}

std::string SeriesMembers(const SeriesPlan& plan, const ProbeTimes& times, const SeriesSummary& summary) {
  std::string out = "\"count\":" + std::to_string(plan.count) + ",\"interval\":" + secondsText(plan.interval);
  out += ",\"sent\":" + std::to_string(summary.sent) + ",\"received\":" + std::to_string(summary.received);
  out += ",\"loss\":";
  out += summary.sent > 0 ? thousandthsText(std::llround(summary.lossPercent * 1000)) : "null";
  const bool any = summary.received > 0;
  // Without a reply the figures are written as null, since a zero would read as a measured time.
  auto figure = [&](const char* key, nanoseconds t) {
    out += ",\"";
    out += key;
    out += "\":";
    out += any ? MillisText(t) : "null";
  };
  figure("min", summary.min);
  figure("avg", summary.avg);
  figure("max", summary.max);
  figure("mdev", nanoseconds(std::llround(summary.mdevNs)));
  out += ",\"rtts\":[";
  // An entry's position is its probe's index, so a lost probe keeps its place as null.
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0) out += ',';
    out += times[i] ? MillisText(*times[i]) : "null";
  }
  out += ']';
  return out;
}

PingSeriesResult PingSeriesTo(const ResolvedIPv4& target, const SeriesPlan& plan, const SeriesStop& stop) {
  if (!target.unspecified) return PingSeries(target.address, plan, stop);
  PingSeriesResult result;
  // Every entry starts without a time, so the probes count as lost, also when `stop` ends the wait
  // early.
  result.times.resize(static_cast<size_t>(plan.count));
  result.kernelStamps = true;
  // SeriesLength's spare second is taken off again: 3 probes at 1 s with a 2 s window wait 2 + 2 =
  // 4 s.
  const auto end = std::chrono::steady_clock::now() + SeriesLength(plan) - std::chrono::seconds(1);
  // Sleeping in slices of at most 250 ms lets `stop` be asked about four times a second; the last
  // slice is cut to the time left. An empty `stop` is not called.
  while (std::chrono::steady_clock::now() < end && !(stop && stop())) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - std::chrono::steady_clock::now(), std::chrono::milliseconds(250)));
  }
  return result;
}

std::string FailureMembers(const std::map<std::string, int>& reasons) {
  int failed = 0;
  std::string list;
  for (const auto& [reason, n] : reasons) {
    failed += n;
    if (!list.empty()) list += ',';
    json::AppendQuoted(list, reason);
    list += ':' + std::to_string(n);
  }
  return "\"failed\":" + std::to_string(failed) + ",\"reasons\":{" + list + "}";
}

}  // namespace pv
