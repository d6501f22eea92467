// Job records made from agents' answers.
#include "server/jobs/job_results.h"

#include <rapidjson/document.h>

#include <charconv>
#include <cmath>

#include "common/base/counts.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "server/jobs/ping_rtt.h"
#include "server/jobs/staleness.h"

namespace pv::server {

std::string AgentLabel(const Agent& agent) { return agent.ID + " (" + agent.Name + ")"; }

std::string AgentCallBody(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, name);
    out += ':';
    json::AppendQuoted(out, value);
  }
  out += '}';
  return out;
}

JobInfo ReachabilityJob(ReachabilityTest test, const std::string& key, const Agent& agent,
                        const std::string& destination, const PingActionStruct& answer,
                        std::chrono::system_clock::time_point now) {
  JobInfo job;
  job.ID = key;
  job.Type = test == ReachabilityTest::kPing ? "ping" : "connect";
  job.State = JobStateText(JobState::kCompleted);
  job.Source = AgentLabel(agent);
  job.Destination = destination;
  job.Port = job.Duration = job.Speed = job.Size = "N/A";
  const ResultDataStruct* first = answer.Data && !answer.Data->empty() ? &answer.Data->front() : nullptr;
  if (first != nullptr && first->status == "up") {
    job.Status = "success";
    job.RTT = test == ReachabilityTest::kPing ? PingRTT(first->value) : first->value + " ms";
  } else {
    job.Status = "failed";
    job.RTT = "N/A";
    job.Reason = !answer.message.empty()            ? answer.message
                 : first == nullptr                  ? "no result in the agent's answer"
                 : test == ReachabilityTest::kPing   ? "no reply"
                                                     : "no connection";
  }
  job.Updated = FormatJobTime(now);
  return job;
}

namespace {

// Longest texts taken from an answer: a number, a clock's name, a failure reason.
constexpr std::size_t kMaxNumberText = 24;
constexpr std::size_t kMaxWords = 80;
constexpr std::size_t kMaxProbes = 1000;
constexpr std::size_t kMaxReasons = 16;

using JsonValue = rapidjson::Value;

// A member's number as the agent wrote it (numbers are read as their texts): a finite, non-negative
// decimal; "" when missing, null or anything else.
std::string numberText(const JsonValue* v) {
  if (v == nullptr || !v->IsString() || v->GetStringLength() == 0 || v->GetStringLength() > kMaxNumberText) return "";
  const std::string_view t(v->GetString(), v->GetStringLength());
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d) || d < 0) return "";
  return std::string(t);
}

const JsonValue* member(const JsonValue& object, const char* name) {
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Printable words of at most kMaxWords bytes; "" otherwise.
std::string wordsText(const char* text, std::size_t size) {
  if (size == 0 || size > kMaxWords) return "";
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) return "";
  }
  return std::string(text, size);
}

}  // namespace

std::string ResolutionText(std::int64_t us) {
  if (us < 1) return "";
  if (us % 1000 == 0) return std::to_string(us / 1000) + " ms";
  return std::to_string(us) + " µs";
}

void ApplyProbeMembers(JobInfo& job, std::string_view answer, const std::string& count, const std::string& interval) {
  job.Count = count;
  job.Interval = count.empty() ? "" : interval.empty() ? "1" : interval;
  if (answer.empty()) return;
  rapidjson::Document doc;
  // Numbers are kept as the agent wrote them, so that the record holds no digit it did not give.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
            rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag>(answer.data(), answer.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  if (const JsonValue* clock = member(doc, "clock"); clock && clock->IsString())
    job.Clock = wordsText(clock->GetString(), clock->GetStringLength());
  if (const std::optional<std::int64_t> us = ParseDecimalInt(numberText(member(doc, "resolution_us"))))
    job.Resolution = ResolutionText(*us);
  if (ParseDecimalInt(numberText(member(doc, "connect_us")))) job.ConnectUs = numberText(member(doc, "connect_us"));
  if (count.empty()) return;
  job.Sent = numberText(member(doc, "sent"));
  job.Received = numberText(member(doc, "received"));
  job.Loss = numberText(member(doc, "loss"));
  job.Min = numberText(member(doc, "min"));
  job.Avg = numberText(member(doc, "avg"));
  job.Max = numberText(member(doc, "max"));
  job.Mdev = numberText(member(doc, "mdev"));
  if (const JsonValue* rtts = member(doc, "rtts"); rtts && rtts->IsArray() && rtts->Size() <= kMaxProbes) {
    std::string joined;
    for (const JsonValue& t : rtts->GetArray()) {
      const std::string ms = numberText(&t);
      if (!joined.empty()) joined += ' ';
      joined += ms.empty() ? "lost" : ms;
    }
    job.RTTs = std::move(joined);
  }
  if (const JsonValue* reasons = member(doc, "reasons");
      reasons && reasons->IsObject() && reasons->MemberCount() <= kMaxReasons) {
    std::string listed;
    for (const auto& r : reasons->GetObject()) {
      const std::string n = numberText(&r.value);
      const std::string why = wordsText(r.name.GetString(), r.name.GetStringLength());
      if (n.empty() || why.empty() || !ParseDecimalInt(n)) continue;
      listed += (listed.empty() ? "" : ", ") + n + " " + why;
    }
    job.Failures = std::move(listed);
  }
}

JobInfo UnstartedReachabilityJob(ReachabilityTest test, const std::string& key, const Agent& agent,
                                 const std::string& destination, const std::string& reason,
                                 std::chrono::system_clock::time_point now) {
  JobInfo job = ReachabilityJob(test, key, agent, destination, PingActionStruct{}, now);
  job.Reason = reason;
  return job;
}

JobInfo PendingSpeedJob(const std::string& key, const SpeedTestStruct& request) {
  JobInfo job;
  job.ID = key;
  job.Type = "speed";
  job.State = JobStateText(JobState::kPending);
  job.Source = AgentLabel(request.SourceAgent);
  job.Destination = AgentLabel(request.FetchingAgent);
  job.Duration = request.Duration;
  job.Updated = std::string(kZeroJobTime);
  return job;
}

JobInfo FailedSpeedJob(const std::string& key, const SpeedTestStruct& request, const std::string& reason,
                       std::chrono::system_clock::time_point now) {
  JobInfo job = PendingSpeedJob(key, request);
  job.State = JobStateText(JobState::kComplete);
  job.Status = "failed";
  job.Reason = reason;
  job.Updated = FormatJobTime(now);
  return job;
}

std::chrono::seconds ResultWaitLimit(const JobInfo& job) {
  std::optional<std::int64_t> seconds = ParseDecimalInt(job.Duration);
  // A length beyond any the checks allow is a file written by hand: it waits the grace alone.
  const std::int64_t length = seconds && *seconds > 0 && *seconds <= 86400 ? *seconds : 0;
  return std::chrono::seconds(length) + kResultGrace;
}

void EndOverdueJob(JobInfo& job, std::string lastReason, std::chrono::system_clock::time_point now) {
  job.State = JobStateText(JobState::kComplete);
  job.Status = "failed";
  job.Reason = "no result within " + AgeText(ResultWaitLimit(job));
  if (!lastReason.empty()) job.Reason += " (last poll: " + lastReason + ")";
  job.Updated = FormatJobTime(now);
}

PollOutcome ApplyPollAnswer(JobInfo& job, const SpeedTestStruct& answer, bool decoded,
                            std::chrono::system_clock::time_point now) {
  if (answer.State.empty()) {
    if (!decoded) return PollOutcome::kUnchanged;
    job.State = JobStateText(JobState::kComplete);
    job.Status = "failed";
    job.Reason = "the fetching agent no longer knows the test (restarted, or the result was older than 2 minutes)";
    job.Updated = FormatJobTime(now);
    return PollOutcome::kWrite;
  }
  job.State = answer.State;
  const bool final = !AwaitsResult(JobStateOf(job.State));
  const bool noItems = !answer.Data || answer.Data->empty();
  if (final) job.Reason.clear();
  if (JobStateOf(job.State) == JobState::kComplete && noItems) {
    job.Status = "failed";
    job.Reason = "no result: the fetching agent got no answer from the sending agent";
  }
  job.Updated = FormatJobTime(now);
  if (noItems) return PollOutcome::kWrite;
  for (const ResultDataStruct& item : *answer.Data) {
    if (item.type == "RTT") {
      job.RTT = item.value + " ms";
      job.Status = item.status;
      if (final) job.Reason = item.status == "success" ? "" : "the test data download failed or was refused";
    } else if (item.type == "Throughput") {
      auto bits = ParseDecimalInt(item.value);
      job.Speed = bits ? BitCountSI(*bits / 8) + "ps" : "Unknown";
    } else if (item.type == "Data Size") {
      auto kib = ParseDecimalInt(item.value);
      job.Size = kib && *kib <= INT64_MAX / 1024 && *kib >= INT64_MIN / 1024 ? ByteCountIEC(*kib * 1024) : "Unknown";
    }
  }
  return PollOutcome::kWrite;
}

std::string WithoutAuthToken(std::string_view body) {
  static constexpr std::string_view kKey = "\"AuthToken\"";
  auto skipBlanks = [&](std::size_t p) {
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n' || body[p] == '\r')) ++p;
    return p;
  };
  std::string out;
  std::size_t at = 0;
  for (std::size_t k; (k = body.find(kKey, at)) != std::string_view::npos;) {
    std::size_t p = skipBlanks(k + kKey.size());
    if (p < body.size() && body[p] == ':') p = skipBlanks(p + 1);
    if (p >= body.size() || body[p] != '"' || body[skipBlanks(k + kKey.size())] != ':') {
      out.append(body.substr(at, p - at));  // the text as a value, not a member name
      at = p;
      continue;
    }
    std::size_t q = p + 1;  // past the string's content, escapes included
    while (q < body.size() && body[q] != '"') q += body[q] == '\\' ? 2 : 1;
    out.append(body.substr(at, p + 1 - at));
    out += '"';
    at = std::min(q + 1, body.size());
  }
  out.append(body.substr(at));
  return out;
}

}  // namespace pv::server
