// Probe series: a number of probes sent at a fixed interval, their summary (loss, min, mean, max,
// mean deviation), the clock their times come from, and the TCP connect series.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pv {

// `count` probes, probe i due at start + i × interval; each probe waits at most `window` for its
// answer (the reply window of one ping, the time limit of one connect).
struct SeriesPlan {
  int count = 1;
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  std::chrono::milliseconds window{2000};
};

// Asked between probes and at least every 250 ms while a series waits: true ends the series
// early (probes not yet due are not sent). May be empty.
using SeriesStop = std::function<bool()>;

// The time of each probe sent, in order; nullopt for a probe that got no answer.
using ProbeTimes = std::vector<std::optional<std::chrono::nanoseconds>>;

// The figures of a series over its answered probes. The deviation is the one iputils ping prints
// as "mdev": the square root of mean(t²) − mean(t)², here computed as the square root of the
// mean of (t − mean)², which is the same quantity without the cancellation of two large squares.
struct SeriesSummary {
  int sent = 0;
  int received = 0;
  double lossPercent = 0;  // (sent − received) × 100 / sent; 0 when nothing was sent
  std::chrono::nanoseconds min{0}, avg{0}, max{0};
  double mdevNs = 0;       // the deviation in nanoseconds
};

// Summarises the times of a series. min/avg/max/mdev are 0 when no probe was answered.
SeriesSummary Summarize(const ProbeTimes& times);

// Where the times of a probe come from, as an answer states it: the clock's name and the step,
// in microseconds, to which the times are measured and given.
struct ProbeClock {
  const char* name;
  int resolutionUs;
};
// The connect probe's clock: the steady clock of the program, read around the connection.
inline constexpr ProbeClock kConnectClock{"user-space monotonic clock", 1};

// One TCP connect of a series: its time, or the short reason it failed.
struct ConnectOutcome {
  std::optional<std::chrono::nanoseconds> time;
  std::string reason;  // "refused", "timed out", or the system's words ("no route to host")
};

// The short reason of a TcpConnect error text, for counting failures by kind: "refused" for a
// refused connection, "timed out" for a time-out, otherwise the last part of the text
// ("dial tcp: lookup x: no such host" gives "no such host").
std::string ConnectFailureReason(const std::string& error);

// Runs `plan.count` TCP connects to "host:port" (TcpConnect with `plan.window` as its limit, so
// each one includes its name resolution), one started every interval whether or not the ones
// before have ended, each on a thread of its own; returns once every started connect has
// ended, which is at most (count − 1) × interval plus a little over the window. The outcomes are
// in the order the connects were started; fewer than count when `stop` ended the series.
// Thread-safe.
std::vector<ConnectOutcome> ConnectSeries(const std::string& address, const SeriesPlan& plan,
                                          const SeriesStop& stop);

}  // namespace pv
