// The members that probe series add to the ping and connect requests ("count", "interval") and
// answers (the summary, each probe's time, the clock), and their rules.
#pragma once

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/json/records.h"
#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "common/net/probe_series.h"

namespace pv {

// The body of a ping or connect request: the original inputs and the optional series. A member
// left out (or null) stays NaN.
struct ProbeRequest {
  std::string hostname;
  std::string port;
  std::string comment;
  std::string AuthToken;
  double count = std::nan("");
  double interval = std::nan("");
};
constexpr auto jsonFields(const ProbeRequest*) {
  using S = ProbeRequest;
  return std::make_tuple(json::field("hostname", &S::hostname), json::field("port", &S::port),
                         json::field("comment", &S::comment), json::field("AuthToken", &S::AuthToken),
                         json::field("count", &S::count), json::field("interval", &S::interval));
}

// The original inputs of a request.
RequestInput InputsOf(const ProbeRequest& request);

inline constexpr int kMaxCount = 1000;
inline constexpr std::chrono::milliseconds kMinInterval{200};
inline constexpr std::chrono::seconds kDefaultInterval{1};
// count × interval may not pass this, so that one request holds its connection (and the caller)
// for at most about five minutes.
inline constexpr std::chrono::seconds kMaxSeries{300};

// The series a request asks for: nullopt without "count" (the single probe, as always).
// Errors, for a 400 answer: "Invalid count 0: a whole number from 1 to 1000 is allowed",
// "Invalid interval 0.1: at least 0.2 seconds is allowed", "Invalid interval: it needs a count",
// "Invalid series: count times interval is 2000 seconds, at most 300 are allowed". `window` is each
// probe's reply window or time limit.
Result<std::optional<SeriesPlan>> SeriesPlanOf(const ProbeRequest& request, std::chrono::milliseconds window);

// The longest a series takes: (count − 1) × interval and the last probe's window, plus a second.
std::chrono::milliseconds SeriesLength(const SeriesPlan& plan);

// A time in milliseconds with three decimals, rounded to the microsecond ("12.346", "0.085").
std::string MillisText(std::chrono::nanoseconds t);

// `answer` (one JSON object) with `members` ("key":value pairs joined by commas) added at its end.
std::string WithMembers(std::string answer, const std::string& members);

// "clock" and "resolution_us".
std::string ClockMembers(const ProbeClock& clock);

// The series members: "count", "interval", "sent", "received", "loss", "min", "avg", "max",
// "mdev", "rtts" (null for each lost probe); the summary figures are null when nothing was
// answered, "loss" when nothing was sent.
std::string SeriesMembers(const SeriesPlan& plan, const ProbeTimes& times, const SeriesSummary& summary);

// Runs a ping series to `target` (PingSeries); an unspecified address (an empty host name) has
// nothing to send to, so every probe's window passes without a reply, as long as the series
// would take, unless `stop` ends it first.
PingSeriesResult PingSeriesTo(const ResolvedIPv4& target, const SeriesPlan& plan, const SeriesStop& stop);

// "failed" and "reasons" of a connect series: the count of each reason, in the order of the keys.
std::string FailureMembers(const std::map<std::string, int>& reasons);

}  // namespace pv
