// The alert book: the state of every schedule's path, what changed, and the alerts still to be
// delivered to each Alertmanager and webhook, with their retries, a log of every delivery and
// the counts of what was sent, retried and dropped. The states are rebuilt from the job files at
// start; the deliveries waiting are kept in a file of their own (KeepQueueIn), so both survive a
// restart. Thread-safe (one mutex, never held during a call to a target).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/alert_settings.h"
#include "server/jobs/schedule_states.h"
#include "server/jobs/schedules.h"

namespace pv::server {

// Firing alerts are sent to Alertmanagers again this often, each valid for four times as long,
// as Alertmanager expects of its clients.
inline constexpr std::chrono::minutes kAlertResendEvery{1};
inline constexpr std::chrono::minutes kAlertValidFor{4};
// The bounds on undelivered alerts: deliveries kept at once (the oldest dropped beyond), tries of
// one delivery, and the back-off between tries (doubling from the first, up to the last).
inline constexpr std::size_t kMaxQueuedDeliveries = 1000;
inline constexpr int kMaxDeliveryAttempts = 10;
inline constexpr std::chrono::seconds kFirstRetryAfter{15};
inline constexpr std::chrono::seconds kLongestRetryAfter{600};
// Entries kept for the alerts page.
inline constexpr std::size_t kAlertChangesKept = 200;
inline constexpr std::size_t kDeliveryLogKept = 200;

// What a schedule tests, as alerts name it.
struct AlertSubject {
  std::string schedule;         // the schedule's ID
  std::string type;             // "ping", "connect", "speed"
  std::string source;           // the source agent's ID
  std::string destination;      // the destination agent's ID, or the host when it is no agent
  bool destinationIsAgent = false;
  std::string port;             // connect only
  std::string sourceName;       // as the latest record writes them ("1 (lab)"); may be empty
  std::string destinationName;
  std::string historyPath;      // "/history?type=…": the pair's history page
};

// One alert to tell: a state that fires, or one that ended.
struct AlertNotice {
  AlertSubject subject;
  std::string state;     // "degraded", "down", "stale"; "test" for a test alert
  bool firing = true;
  JobTime startsAt;      // when the state began
  JobTime endsAt;        // firing: until when it holds unless sent again; resolved: when it ended
  std::string reason;    // why: the failure, the crossed threshold, the missing results
  std::string figures;   // the latest figures in words
  std::optional<JobTime> latestAt;  // when the latest result came
  bool test = false;
  // The identity of the alert: the schedule and the state ("3 down"), or the test's.
  std::string Identity() const { return subject.schedule + " " + state; }
};

enum class TargetKind : std::uint8_t { kAlertmanager, kWebhook };
std::string_view TargetKindName(TargetKind kind);  // "alertmanager", "webhook"

struct Delivery {
  std::uint64_t id = 0;
  TargetKind kind = TargetKind::kAlertmanager;
  std::string target;  // the target's ID in alerts.json
  AlertNotice notice;
  int attempts = 0;    // tries that failed so far
  JobTime queuedAt;
  JobTime dueAt;
  bool inFlight = false;
};

struct DeliveryLogEntry {
  JobTime at;
  TargetKind kind = TargetKind::kAlertmanager;
  std::string target;
  std::string alert;    // "down: ping 1 → 127.0.0.1", "test"
  bool firing = true;
  std::string outcome;  // "sent", "retry", "dropped"
  std::string detail;   // the failure, the next try
  int attempt = 1;
};

struct AlertChange {
  JobTime at;
  AlertSubject subject;
  PathState from = PathState::kOk;
  PathState to = PathState::kOk;
  std::string reason;
  std::string figures;
};

// A path whose state is not ok.
struct FiringPath {
  AlertSubject subject;
  PathState state = PathState::kOk;
  JobTime since;
  std::string reason;
  std::string figures;
  std::optional<JobTime> latestAt;
  std::int64_t alertAfter = kDefaultAlertAfter;
};

struct DeliveryCounts {
  std::uint64_t sent[2] = {0, 0};  // by TargetKind
  std::uint64_t retried[2] = {0, 0};
  std::uint64_t dropped[2] = {0, 0};
};

class AlertBook {
 public:
  // A stored job file, from the job store's change hook (a write) or from the start-up build.
  // A final result of a schedule's run moves that schedule's state by the N-in-a-row rule.
  // During the start-up build (between BeginReplay and FinishReplay) results are gathered and
  // applied in time order at the end, their changes kept for the page but not sent.
  // Never blocks on anything but the book's own lock.
  void Observe(std::string_view key, std::string_view content);
  void BeginReplay(JobTime now);
  void FinishReplay();

  // Keeps the deliveries waiting in `file` ("alerts-queue.json" beside config.json) from now on,
  // rewritten atomically after every change, and takes those a previous run left there. A
  // missing file is an empty queue; an invalid one is logged, kept aside at the first save
  // (alerts-queue.json.invalid) and read as empty; one that cannot be read is an error, and
  // start-up stops. A failed save is logged once until a save succeeds again. Start-up only.
  Status KeepQueueIn(const std::filesystem::path& file);

  // Called, outside the book's lock, after a result changed a state, so that the change can be
  // told at once rather than at the next tick. It must not block. Start-up only.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // One tick at `now`: follows schedules.json (`schedules`: a schedule deleted or paused ends
  // its alert, a new one is watched from now), turns paths with no result for two intervals
  // stale, queues every change to each target of `settings` and the firing alerts that are
  // due again to each Alertmanager, and drops deliveries whose target was removed.
  void Tick(const std::vector<Schedule>& schedules, const AlertSettings& settings, JobTime now);

  // Queues a test alert to every target of `settings`.
  void QueueTest(const AlertSettings& settings, JobTime now);

  // The deliveries due at `now`, marked in flight until Finish.
  std::vector<Delivery> TakeDue(JobTime now);
  // The outcome of a delivery taken: sent, or failed with `detail`; a failed one is tried again
  // after the back-off, or dropped after kMaxDeliveryAttempts. Each outcome is logged.
  void Finish(std::uint64_t id, bool sent, const std::string& detail, JobTime now);

  // Views for the pages and /metrics.
  std::vector<FiringPath> Firing() const;          // by schedule ID
  std::vector<AlertChange> Changes() const;        // newest first
  std::vector<DeliveryLogEntry> DeliveryLog() const;  // newest first
  DeliveryCounts Counts() const;
  std::size_t Queued() const;

 private:
  struct Watched {
    Schedule schedule;
    bool listed = false;  // in schedules.json at the last tick
    TrackedState tracked;
    JobTime watchedSince;
    std::optional<JobTime> lastResent;
    std::string sourceName, destinationName;
  };
  struct Unsent {
    std::string schedule;
    StateChange change;
    PathState from;
    JobTime fromSince;
    std::string fromReason;
  };

  void applyLocked(Watched& w, const RunResult& r, bool send);
  void changedLocked(Watched& w, const StateChange& c, JobTime fromSince, const std::string& fromReason, bool send);
  AlertSubject subjectLocked(const Watched& w) const;
  AlertNotice firingLocked(const Watched& w, JobTime now) const;
  void queueLocked(TargetKind kind, const std::string& target, const AlertNotice& n, JobTime now);
  void logLocked(const Delivery& d, const std::string& outcome, const std::string& detail, JobTime now);

  mutable std::mutex mu_;
  std::map<std::string, Watched> watched_;  // by schedule ID
  std::vector<Unsent> unsent_;
  std::deque<AlertChange> changes_;
  std::deque<Delivery> queue_;
  std::deque<DeliveryLogEntry> log_;
  DeliveryCounts counts_;
  std::uint64_t nextID_ = 1;
  void saveQueueLocked();

  std::filesystem::path queueFile_;  // set at start; empty: the queue lives in memory only
  bool queueDirty_ = false;
  bool queueKeepAside_ = false;
  bool queueSaveFailing_ = false;
  bool replaying_ = false;
  std::function<void()> onChange_;
  JobTime replayStart_;
  std::vector<std::pair<std::string, RunResult>> replayed_;  // schedule ID, result
};

}  // namespace pv::server
