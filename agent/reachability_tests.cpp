// The ping and TCP connect test endpoints.
#include "agent/reachability_tests.h"

#include <algorithm>
#include <map>
#include <thread>

#include "common/http/series_members.h"
#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "common/http/decode_json_body.h"
#include "common/base/duration_text.h"
#include "common/base/process_log.h"
#include "common/json/records.h"

namespace pv::agent {
namespace {

// Time to send a series' answer once its last probe is in.
constexpr std::chrono::seconds kSeriesAnswerMargin{10};

constexpr std::chrono::milliseconds kPingWindow{2000};
constexpr std::chrono::milliseconds kConnectLimit{2000};

ResultDataStruct reachable(std::string value) { return ResultDataStruct{"RTT", "up", "ms", std::move(value)}; }
ResultDataStruct unreachable() { return ResultDataStruct{"", "down", "", ""}; }

// Starts an answer record, decodes the body into `input` and reads its series; false when the
// body was refused (the refusal has been answered).
bool beginTest(http::ResponseWriter& w, http::Request& r, const char* logLine, ProbeRequest& input,
               std::optional<SeriesPlan>& series, std::chrono::milliseconds window) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  Log(logLine + http::BasicAuth(r).username);  // whole, even with a NUL byte in the name
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return false;
  }
  auto plan = SeriesPlanOf(input, window);
  if (!plan.ok()) {
    http::Error(w, plan.message(), 400);
    return false;
  }
  series = *plan;
  // The answer comes when the series ends: its write limit covers the series and a margin.
  if (series) w.extendWriteLimit(SeriesLength(*series) + kSeriesAnswerMargin);
  return true;
}

// The answer record of a test, echoing the inputs it used (the others stay empty).
TestActionStruct answerFor(const char* type, const ProbeRequest& request, bool usesPort) {
  RequestInput input = InputsOf(request);
  TestActionStruct answer;
  answer.type = type;
  answer.Inputs.Body.hostname = input.hostname;
  if (usesPort) answer.Inputs.Body.port = input.port;
  answer.Inputs.Body.comment = input.comment;
  return answer;
}

// Completes the answer with its outcome and its one result item, and writes it with the members
// added after the original ones.
void finish(http::ResponseWriter& w, TestActionStruct& answer, const char* status, std::string message,
            ResultDataStruct item, const std::string& members) {
  answer.status = status;
  answer.message = std::move(message);
  answer.Data = std::vector<ResultDataStruct>{std::move(item)};
  WriteJSON(w, WithMembers(json::Encode(answer), members));
}

// The connect time in whole microseconds, truncated as the item's whole milliseconds are.
std::string micros(std::chrono::nanoseconds t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t).count());
}

void pingSeries(http::ResponseWriter& w, TestActionStruct& answer, const ResolvedIPv4& target,
                const SeriesPlan& plan) {
  PingSeriesResult result = PingSeriesTo(target, plan, [&w] { return w.closing(); });
  SeriesSummary summary = Summarize(result.times);
  std::string members = SeriesMembers(plan, result.times, summary) + "," + ClockMembers(PingClock(result.kernelStamps, result.kernelSendStamps));
  ResultDataStruct item = summary.received > 0 ? reachable(PingValue(summary.avg)) : unreachable();
  if (!result.error.ok()) {
    Log("Ping series to " + answer.Inputs.Body.hostname + " ended: " + result.error.message());
    finish(w, answer, "failed", result.error.message(), item, members);
    return;
  }
  finish(w, answer, "success", "", item, members);
}

void connectSeries(http::ResponseWriter& w, TestActionStruct& answer, const std::string& address,
                   const SeriesPlan& plan) {
  std::vector<ConnectOutcome> outcomes = ConnectSeries(address, plan, [&w] { return w.closing(); });
  ProbeTimes times;
  std::map<std::string, int> reasons;
  for (const ConnectOutcome& o : outcomes) {
    times.push_back(o.time);
    if (!o.time) ++reasons[o.reason];
  }
  SeriesSummary summary = Summarize(times);
  std::string members = "\"connect_us\":" + (summary.received > 0 ? micros(summary.avg) : std::string("null")) + "," +
                        SeriesMembers(plan, times, summary) + "," + FailureMembers(reasons) + "," +
                        ClockMembers(kConnectClock);
  const std::string& host = answer.Inputs.Body.hostname;
  if (summary.received == 0) {
    Logf("Failed to connect to %s", host.c_str());
    finish(w, answer, "failed", "Failed to perform TCP connect to " + host, unreachable(), members);
    return;
  }
  if (summary.received < summary.sent) {
    Logf("Failed to connect to %s (%d of %d)", host.c_str(), summary.sent - summary.received, summary.sent);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(summary.avg).count();
  finish(w, answer, "success", "", reachable(std::to_string(ms)), members);
}

}  // namespace

std::string PingValue(std::chrono::nanoseconds rtt) {
  std::string text = DurationText(rtt);
  if (size_t s = text.find('s'); s != std::string::npos) text.erase(s, 1);
  return text;
}

void TestPingPost(http::ResponseWriter& w, http::Request& r) {
  ProbeRequest input;
  std::optional<SeriesPlan> series;
  if (!beginTest(w, r, "Ping test initiated by ", input, series, kPingWindow)) return;

  TestActionStruct answer = answerFor("Ping", input, false);
  auto resolved = ResolveIPv4(input.hostname);
  if (!resolved.ok()) {
    Trace("Failed to resolve");
    std::string members = series ? SeriesMembers(*series, {}, Summarize({})) + "," : std::string();
    finish(w, answer, "failed", "Failed to resolve hostname or IP", unreachable(),
           members + ClockMembers(PingClock(true)));
    return;
  }
  if (series) return pingSeries(w, answer, *resolved, *series);

  ResultDataStruct item = unreachable();
  bool kernelStamp = true;  // the clock the pinger asks for, when no reply tells otherwise
  bool kernelSendStamp = true;
  if (resolved->unspecified) {
    // No address to send to: the window passes without a reply.
    std::this_thread::sleep_for(kPingWindow);
  } else {
    PingEvent event = FirstPingEvent(resolved->address, kPingWindow);
    if (event.kind == PingEventKind::kReply) {
      item = reachable(PingValue(event.rtt));
      kernelStamp = event.kernelStamp;
      kernelSendStamp = event.kernelSendStamp;
    }
  }
  finish(w, answer, "success", "", item, ClockMembers(PingClock(kernelStamp, kernelSendStamp)));
}

void TestConnectPost(http::ResponseWriter& w, http::Request& r) {
  ProbeRequest input;
  std::optional<SeriesPlan> series;
  if (!beginTest(w, r, "Connect test initiated by ", input, series, kConnectLimit)) return;

  TestActionStruct answer = answerFor("Connect", input, true);
  const std::string address = input.hostname + ":" + input.port;
  if (series) return connectSeries(w, answer, address, *series);
  auto elapsed = TcpConnect(address, kConnectLimit);
  if (!elapsed.ok()) {
    Logf("Failed to connect to %s", input.hostname.c_str());
    finish(w, answer, "failed", "Failed to perform TCP connect to " + input.hostname, unreachable(),
           "\"connect_us\":null," + ClockMembers(kConnectClock));
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
  finish(w, answer, "success", "", reachable(std::to_string(ms)),
         "\"connect_us\":" + micros(*elapsed) + "," + ClockMembers(kConnectClock));
}

}  // namespace pv::agent
