// The job record's file form, its time text and the job ID.
#include "server/jobs/job_record.h"

#include <time.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace pv::server {
namespace {

// Converts a job record to its JSON file text and back, and its state, time and key between their
// text and value forms. The time parser moves one position through the text with two small helpers
// that advance it only on a match, so each field starts where the last one ended. Encoding gives a
// record without a time the zero time, and decoding checks the time it read with that same parser.
std::string replaceFirst(std::string_view text, char from, char to) {
  std::string out(text);
  if (std::size_t i = out.find(from); i != std::string::npos) out[i] = to;
  return out;
}

// Reads exactly `n` decimal digits at `pos`, advancing it; -1 when they are not there.
int digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Matches exactly, case included: "Complete" gives kOther, not kComplete.
JobState JobStateOf(std::string_view text) {
  if (text.empty()) return JobState::kNone;
  if (text == "pending") return JobState::kPending;
  if (text == "complete") return JobState::kComplete;
  if (text == "completed") return JobState::kCompleted;
  return JobState::kOther;
}

std::string_view JobStateText(JobState state) {
  switch (state) {
    case JobState::kNone: return "";
    case JobState::kPending: return "pending";
    case JobState::kComplete: return "complete";
    case JobState::kCompleted: return "completed";
    // The agent's own text is not kept in the enumeration, so "paused" becomes kOther and comes
    // back as "other".
    case JobState::kOther: break;
  }
  return "other";
}

std::string FormatJobTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down rather than toward zero keeps the fraction non-negative before 1970: -0.5 s
  // gives second -1 and 500000000 ns.
  const auto secs = floor<seconds>(ns);
  const long frac = static_cast<long>((ns - secs).count());
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    std::string f = buf;
    // The nine padded digits keep leading zeros, so 5000000 ns turns from ".005000000" into
    // ".005". A nonzero fraction always leaves a digit after the dot.
    f.erase(f.find_last_not_of('0') + 1);
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the hours, since -1800 s has zero whole hours and must still
    // read "-00:30".
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<JobTime> ParseJobTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t p = 0;
  const int y = digits(text, p, 4);
  if (y < 0 || !expect(text, p, '-')) return std::nullopt;
  const int mo = digits(text, p, 2);
  if (mo < 0 || !expect(text, p, '-')) return std::nullopt;
  const int d = digits(text, p, 2);
  if (d < 0 || !expect(text, p, 'T')) return std::nullopt;
  const int h = digits(text, p, 2);
  if (h < 0 || !expect(text, p, ':')) return std::nullopt;
  const int mi = digits(text, p, 2);
  if (mi < 0 || !expect(text, p, ':')) return std::nullopt;
  const int s = digits(text, p, 2);
  if (s < 0) return std::nullopt;
  const year_month_day date(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)));
  // The calendar check refuses days such as 02-30; a leap second written as 60 is refused too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  microseconds frac{0};
  if (expect(text, p, '.')) {
    const std::size_t start = p;
    // The first digit counts 100000 µs, so ".5" gives 500000. After six digits the scale is 0, and
    // further digits are consumed without effect.
    long long scale = 100000;
    long long value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      value += (text[p] - '0') * scale;  // digits past the sixth are below a microsecond
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
    frac = microseconds(value);
  }
  seconds offset{0};
  if (!expect(text, p, 'Z')) {
    if (p >= text.size() || (text[p] != '+' && text[p] != '-')) return std::nullopt;
    const bool negative = text[p] == '-';
    ++p;
    const int oh = digits(text, p, 2);
    if (oh < 0 || oh > 23 || !expect(text, p, ':')) return std::nullopt;
    const int om = digits(text, p, 2);
    if (om < 0 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (negative) offset = -offset;
  }
  if (p != text.size()) return std::nullopt;
  // The text holds local time, so the offset is subtracted: 22:05:08+01:00 is 21:05:08 UTC.
  const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
  return JobTime(local - offset + frac);
}

bool IsJobTime(std::string_view text) { return ParseJobTime(text).has_value(); }

std::string EncodeJobInfo(const JobInfo& job) {
  std::string out;
  if (!job.Updated.empty()) {
    out = json::Encode(job);
  } else {
    // The caller's record is const, so the zero time goes into a copy.
    JobInfo stamped = job;
    stamped.Updated = kZeroJobTime;
    out = json::Encode(stamped);
  }
  // Empty trailing members past the fixed ones are dropped: each was written as ,"Key":"".
  std::vector<std::pair<const char*, const std::string*>> members;
  // These point into the unstamped record, which is harmless: Updated is among the first fifteen
  // members and is never dropped.
  std::apply([&](const auto&... f) { (members.emplace_back(f.key, &(job.*f.member)), ...); },
             jsonFields(static_cast<const JobInfo*>(nullptr)));
  // Goes backward and stops at the first filled member, so empty ones before it stay: with only
  // Loss set, Count to Received are still written as "".
  for (std::size_t i = members.size(); i > kAlwaysWrittenJobMembers && members[i - 1].second->empty(); --i) {
    const std::string written = std::string(",\"") + members[i - 1].first + "\":\"\"}";
    // Cuts only when the text really ends in this member, so the JSON stays whole.
    if (out.size() < written.size() || out.compare(out.size() - written.size(), written.size(), written) != 0) break;
    // The closing brace goes back on, so the next member up again ends the text.
    out.replace(out.size() - written.size(), written.size(), "}");
  }
  return out;
}

json::LenientReport DecodeJobInfo(std::string_view text, JobInfo& out) {
  JobInfo job;
  json::LenientReport report = json::DecodeLenient(text, job);
  if (!job.Updated.empty() && !IsJobTime(job.Updated)) {
    // An earlier decoding problem keeps its own report, but the bad time is cleared either way.
    if (report.ok) report = {false, false, "Updated is not an RFC 3339 time: \"" + job.Updated + "\""};
    job.Updated.clear();
  }
  out = std::move(job);
  return report;
}

// Later slashes stay as they are. KeyFromJobID restores the key only when no "_" stands before its
// first "/".
std::string JobIDFromKey(std::string_view key) { return replaceFirst(key, '/', '_'); }

std::string KeyFromJobID(std::string_view id) { return replaceFirst(id, '_', '/'); }

}  // namespace pv::server
