// The job record: one per job file, its exact file form, its lenient reading and the job ID.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/json.h"

namespace pv::server {

// The time of a record that has not been stamped yet (a speed job before its first poll).
inline constexpr std::string_view kZeroJobTime = "0001-01-01T00:00:00Z";

// Where a job is in its life. The record holds the state as its text; the server decides on this
// enumeration and turns it into text only where a record is read or written.
enum class JobState : std::uint8_t {
  kNone,       // "": a record without a state, polled like a pending one
  kPending,    // "pending": a speed test waiting for its result
  kComplete,   // "complete": a speed test with its result
  kCompleted,  // "completed": a ping or connect test
  kOther,      // any other text an agent answered
};

// The state of a record's text, and the text of a state ("" for kNone, "other" for kOther).
JobState JobStateOf(std::string_view text);
std::string_view JobStateText(JobState state);

// Whether the job processor polls a job in this state: pending, or no state at all.
constexpr bool AwaitsResult(JobState state) { return state == JobState::kPending || state == JobState::kNone; }

// One stored job. Every member is text; `Updated` holds an RFC 3339 time (see FormatJobTime),
// and an empty `Updated` is written as kZeroJobTime.
struct JobInfo {
  std::string ID;
  std::string Type;
  std::string State;
  std::string Source;
  std::string Destination;
  std::string Port;
  std::string Duration;
  std::string RTT;
  std::string Speed;
  std::string Size;
  std::string Status;
  std::string Updated;
  // Why a job failed, in words (the agent's message or the call's failure); empty otherwise.
  std::string Reason;
  // The ID of the schedule whose run this job is; empty for a one-off job.
  std::string Schedule;
  // What crossed its schedule's thresholds, in words ("loss 5 % above 2 %"); empty when nothing
  // did, when the job failed, or when no threshold applies.
  std::string Degraded;
  // A probe series (a ping or connect job with a count), as its agent answered: probes asked,
  // seconds between them, probes sent and answered, the loss in percent, min / avg / max / mdev
  // in milliseconds, and each probe's time in ms in the order sent, joined by blanks with "lost"
  // for a lost probe ("20.301 lost 20.533"). All empty for a job without a count.
  std::string Count;
  std::string Interval;
  std::string Sent;
  std::string Received;
  std::string Loss;
  std::string Min;
  std::string Avg;
  std::string Max;
  std::string Mdev;
  std::string RTTs;
  // Where the agent's times come from ("kernel timestamp", ...) and their step in words
  // ("1 µs", "1 ms"); empty when the agent did not say.
  std::string Clock;
  std::string Resolution;
  // Connect: the connect time in whole microseconds (a series: the mean of those that succeeded).
  std::string ConnectUs;
  // A connect series: the failed connects by reason ("3 refused, 1 timed out"); empty otherwise.
  std::string Failures;
  // A speed test with parallel streams (speed_figures.h); all empty for other jobs and for a speed
  // test that asked for no stream count. Streams: the count asked ("4"); StreamBps: each stream's
  // rate in bits per second, joined by ","; FetchProcessUs, FetchThreadUs, FetchWallUs: the fetching
  // agent's CPU time of all its threads and of its busiest thread, and the time they cover (whole
  // microseconds); SendProcessUs, SendThreadUs, SendWallUs: the same of the sending agent (empty
  // when it reported none); CPUBound: "fetching", "sending" or "both" when that side's busiest
  // thread used more than 90 % of a core, "no" otherwise.
  std::string Streams;
  std::string StreamBps;
  std::string FetchProcessUs;
  std::string FetchThreadUs;
  std::string FetchWallUs;
  std::string SendProcessUs;
  std::string SendThreadUs;
  std::string SendWallUs;
  std::string CPUBound;
};
constexpr auto jsonFields(const JobInfo*) {
  using S = JobInfo;
  return std::make_tuple(json::field("ID", &S::ID), json::field("Type", &S::Type), json::field("State", &S::State),
                         json::field("Source", &S::Source), json::field("Destination", &S::Destination),
                         json::field("Port", &S::Port), json::field("Duration", &S::Duration),
                         json::field("RTT", &S::RTT), json::field("Speed", &S::Speed), json::field("Size", &S::Size),
                         json::field("Status", &S::Status), json::field("Updated", &S::Updated),
                         json::field("Reason", &S::Reason), json::field("Schedule", &S::Schedule),
                         json::field("Degraded", &S::Degraded), json::field("Count", &S::Count),
                         json::field("Interval", &S::Interval), json::field("Sent", &S::Sent),
                         json::field("Received", &S::Received), json::field("Loss", &S::Loss),
                         json::field("Min", &S::Min), json::field("Avg", &S::Avg), json::field("Max", &S::Max),
                         json::field("Mdev", &S::Mdev), json::field("RTTs", &S::RTTs), json::field("Clock", &S::Clock),
                         json::field("Resolution", &S::Resolution), json::field("ConnectUs", &S::ConnectUs),
                         json::field("Failures", &S::Failures), json::field("Streams", &S::Streams),
                         json::field("StreamBps", &S::StreamBps), json::field("FetchProcessUs", &S::FetchProcessUs),
                         json::field("FetchThreadUs", &S::FetchThreadUs), json::field("FetchWallUs", &S::FetchWallUs),
                         json::field("SendProcessUs", &S::SendProcessUs), json::field("SendThreadUs", &S::SendThreadUs),
                         json::field("SendWallUs", &S::SendWallUs), json::field("CPUBound", &S::CPUBound));
}

// `t` as RFC 3339 in the process's local offset ("Z" when it is zero), with the fraction of the
// second to nine digits, trailing zeros dropped: "2026-12-18T21:05:08.5+01:00". Thread-safe.
std::string FormatJobTime(std::chrono::system_clock::time_point t);

// Whether `text` is an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z"
// or an offset "+HH:MM"/"-HH:MM", with every field in range.
bool IsJobTime(std::string_view text);

// A job's time in microseconds since the epoch: wide enough for the zero time (year 1).
using JobTime = std::chrono::sys_time<std::chrono::microseconds>;

// The point in time of an RFC 3339 date-time (as IsJobTime accepts it), fraction digits past
// the sixth dropped; nullopt when the text is not one.
std::optional<JobTime> ParseJobTime(std::string_view text);

// The members every file holds; those after them are written only up to the last one that is
// not empty, so that a job without a series or clock is the same fifteen members as before.
inline constexpr std::size_t kAlwaysWrittenJobMembers = 15;

// The file form: compact JSON, the members in order, < > & escaped. Thread-safe.
std::string EncodeJobInfo(const JobInfo& job);

// Reads a job file leniently into `out`: member names matched without regard to case, other
// members ignored, missing ones left empty. Not valid JSON leaves `out` empty. An `Updated` that
// is not an RFC 3339 time is reported and left empty; a wrong-typed member is reported and the
// rest applied. `ID` is read as written; callers replace it (JobIDFromKey). Thread-safe.
json::LenientReport DecodeJobInfo(std::string_view text, JobInfo& out);

// The job ID of a key: its first "/" replaced by "_" ("3/a_b" -> "3_a_b").
std::string JobIDFromKey(std::string_view key);
// The key of a job ID: its first "_" replaced by "/" ("3_a_b" -> "3/a_b").
std::string KeyFromJobID(std::string_view id);

}  // namespace pv::server
