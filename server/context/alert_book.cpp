// The alert book: path states, changes, and the deliveries of alerts with their retries.
#include "server/context/alert_book.h"

#include <algorithm>

#include "common/base/process_log.h"
#include "common/platform/config_file.h"
#include "common/http/http.h"
#include "server/config/settings_file.h"
#include "server/context/alert_queue_file.h"
#include "server/jobs/staleness.h"

namespace pv::server {

// Turns job results and the passing of time into path states, and state changes into queued
// deliveries that a sender takes and answers. Observe applies a result and notes its change in
// unsent_; Tick brings in the schedules, finds stale paths and turns the noted changes into
// notices for the targets. TakeDue then hands out copies marked in flight, and Finish erases each
// one or sets its next try. Methods ending in Locked expect mu_ to be held already, as the mutex
// is not recursive. At start, results gathered between BeginReplay and FinishReplay rebuild the
// states without queueing anything.
std::string_view TargetKindName(TargetKind kind) {
  return kind == TargetKind::kAlertmanager ? "alertmanager" : "webhook";
}

namespace {

// Doubles from the first wait once for each failure after the first: 1 gives 15 s, 2 gives 30 s, 6
// gives 480 s. The seventh doubling result, 960 s, is cut to 600 s by the final min. The loop
// stops once the limit is reached, so a large count cannot overflow the wait.
std::chrono::seconds retryAfter(int attempts) {
  std::chrono::seconds wait = kFirstRetryAfter;
  for (int i = 1; i < attempts && wait < kLongestRetryAfter; ++i) wait *= 2;
  return std::min(wait, kLongestRetryAfter);
}

std::string noticeText(const AlertNotice& n) {
  if (n.test) return "test alert";
  std::string text = n.state + ": " + n.subject.type + " " + n.subject.source + " → " + n.subject.destination;
  if (!n.subject.port.empty()) text += ":" + n.subject.port;
  return text + (n.firing ? "" : " (resolved)");
}

// A destination agent takes precedence over a plain host, and the choice also decides whether the
// history link carries "agent" or "host". The port is kept for connect schedules alone, so a port
// left on another type reaches neither the text nor the link.
AlertSubject subjectOf(const Schedule& s) {
  AlertSubject a;
  a.schedule = s.ID;
  a.type = s.Type;
  a.source = s.Source;
  a.destinationIsAgent = !s.DestinationAgent.empty();
  a.destination = a.destinationIsAgent ? s.DestinationAgent : s.Destination;
  a.port = s.Type == "connect" ? s.Port : "";
  a.historyPath = "/history?type=" + http::PercentEncode(s.Type) + "&source=" + http::PercentEncode(s.Source) +
                  (a.destinationIsAgent ? "&agent=" : "&host=") + http::PercentEncode(a.destination);
  if (!a.port.empty()) a.historyPath += "&port=" + http::PercentEncode(a.port);
  return a;
}

}  // namespace

// The display names come from the observed job records, not from the schedule. Until a Tick copies
// the full schedule in, an entry made by Observe has just its ID set, so the subject says little
// more than that and the names.
AlertSubject AlertBook::subjectLocked(const Watched& w) const {
  AlertSubject a = subjectOf(w.schedule);
  a.sourceName = w.sourceName;
  a.destinationName = w.destinationName;
  return a;
}

// Content that cannot be decoded, or that RunResultOf finds no result in, leaves the book
// unchanged.
void AlertBook::Observe(std::string_view key, std::string_view content) {
  JobInfo job;
  if (DecodeJobInfo(content, job).syntaxError) return;
  std::optional<RunResult> r = RunResultOf(key, job);
  if (!r) return;
  {
    std::lock_guard lock(mu_);
    // Replayed files may arrive in any time order, so results are only gathered here and the
    // states stay untouched until FinishReplay. The watch starts at the replay's start, not at the
    // old result's time, so the time the server was down is not held against the path.
    if (replaying_) {
      replayed_.push_back({job.Schedule, *r});
      Watched& w = watched_[job.Schedule];
      w.schedule.ID = job.Schedule;
      w.watchedSince = replayStart_;
      w.sourceName = job.Source;
      w.destinationName = job.Destination;
      return;
    }
    // A result can come before the first Tick that lists its schedule. The entry made here is not
    // listed, so Firing hides it, and the next Tick either fills it in or erases it.
    auto [it, added] = watched_.try_emplace(job.Schedule);
    if (added) {
      it->second.schedule.ID = job.Schedule;
      it->second.watchedSince = r->updated;
    }
    it->second.sourceName = job.Source;
    it->second.destinationName = job.Destination;
    applyLocked(it->second, *r, true);
    if (unsent_.empty()) return;
  }
  // Called after the inner scope has released mu_: a callback that came back into the book while
  // it was held would deadlock. It also runs when an earlier change is still waiting for a Tick,
  // even if this result changed nothing.
  if (onChange_) onChange_();
}

void AlertBook::BeginReplay(JobTime now) {
  std::lock_guard lock(mu_);
  replaying_ = true;
  replayStart_ = now;
}

void AlertBook::FinishReplay() {
  std::lock_guard lock(mu_);
  replaying_ = false;
  // A run of equal results counts only in time order. The sort is stable, so results with the same
  // time keep the order in which they were observed.
  std::stable_sort(replayed_.begin(), replayed_.end(),
                   [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
  for (const auto& [schedule, result] : replayed_) applyLocked(watched_[schedule], result, false);
  replayed_.clear();
  replayed_.shrink_to_fit();
}

// Copies the old state's start and reason before ApplyResult updates the tracked state. The notice
// that ends the old alert needs them, and afterwards they could no longer be read from it. The
// clamp keeps the number of results needed within bounds whatever the schedule says.
void AlertBook::applyLocked(Watched& w, const RunResult& r, bool send) {
  const JobTime beforeSince = w.tracked.since.value_or(r.updated);
  const std::string beforeReason = w.tracked.latest ? w.tracked.latest->reason : std::string();
  const std::int64_t needed = std::clamp(w.schedule.AlertAfter, kMinAlertAfter, kMaxAlertAfter);
  if (std::optional<StateChange> c = ApplyResult(w.tracked, r, needed))
    changedLocked(w, *c, beforeSince, beforeReason, send);
}

void AlertBook::changedLocked(Watched& w, const StateChange& c, JobTime fromSince, const std::string& fromReason,
                              bool send) {
  AlertChange change;
  change.at = c.at;
  change.subject = subjectLocked(w);
  change.from = c.from;
  change.to = c.to;
  if (c.to == PathState::kStale) {
    // The age runs from the latest result, or from the start of the watch if there was none. A
    // result at 10:01:00 and a change at 10:03:15 give "no result for 2 min 15 s".
    change.reason = "no result for " + AgeText(c.at - (w.tracked.latest ? w.tracked.latest->updated : w.watchedSince));
  } else if (w.tracked.latest) {
    change.reason = w.tracked.latest->reason;
    change.figures = w.tracked.latest->figures;
  }
  changes_.push_front(change);
  if (changes_.size() > kAlertChangesKept) changes_.pop_back();
  // Replayed changes stop at the page's list. Live ones wait here with the old state's details,
  // because the targets are known only to Tick.
  if (send) unsent_.push_back({w.schedule.ID, c, c.from, fromSince, fromReason});
}

// Describes the state as it is now; callers that end an alert overwrite the fields that differ.
// With four minutes of validity and a resend each minute, an alert outlasts a few lost resends
// before it expires by itself. For a stale path the reason is worked out from `now`, so the age
// grows with each resend.
AlertNotice AlertBook::firingLocked(const Watched& w, JobTime now) const {
  AlertNotice n;
  n.subject = subjectLocked(w);
  n.state = std::string(PathStateName(w.tracked.state));
  n.startsAt = w.tracked.since.value_or(now);
  n.endsAt = now + kAlertValidFor;
  if (w.tracked.latest) {
    n.figures = w.tracked.latest->figures;
    n.latestAt = w.tracked.latest->updated;
  }
  if (w.tracked.state == PathState::kStale) {
    n.reason = "no result for " + AgeText(now - (n.latestAt ? *n.latestAt : w.watchedSince));
  } else if (w.tracked.latest) {
    n.reason = w.tracked.latest->reason;
  }
  return n;
}

void AlertBook::Tick(const std::vector<Schedule>& schedules, const AlertSettings& settings, JobTime now) {
  std::lock_guard lock(mu_);
  auto queueAll = [&](const AlertNotice& n, bool alertmanagersOnly) {
    for (const AlertmanagerTarget& t : settings.Alertmanagers) queueLocked(TargetKind::kAlertmanager, t.ID, n, now);
    if (alertmanagersOnly) return;
    for (const WebhookTarget& t : settings.Webhooks) queueLocked(TargetKind::kWebhook, t.ID, n, now);
  };
  // Must run before the tracked state is reset or the entry erased, since the notice is built from
  // both. A path that is ok has no alert to end.
  auto endAlert = [&](Watched& w, const std::string& why) {
    if (w.tracked.state == PathState::kOk) return;
    AlertNotice n = firingLocked(w, now);
    n.firing = false;
    n.endsAt = now;
    n.reason = why;
    queueAll(n, false);
  };

  // Mark and sweep: every entry is unmarked, those in `schedules` are marked again, and what
  // remains unmarked below was deleted.
  for (auto& [id, w] : watched_) w.listed = false;
  for (const Schedule& s : schedules) {
    auto [it, added] = watched_.try_emplace(s.ID);
    Watched& w = it->second;
    if (added) w.watchedSince = now;
    w.schedule = s;
    w.listed = true;
    if (s.Paused) {
      // Nothing is watched while paused; a resumed schedule starts afresh.
      endAlert(w, "the schedule was paused");
      // The alert was just ended, so a change still waiting would tell the targets of it a second
      // time. The reset repeats on each tick while paused, which keeps watchedSince moving; on
      // resumption the stale interval therefore starts near that moment.
      std::erase_if(unsent_, [&s](const Unsent& u) { return u.schedule == s.ID; });
      w.tracked = TrackedState{};
      w.watchedSince = now;
      w.lastResent.reset();
    }
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->second.listed) {
      ++it;
      continue;
    }
    endAlert(it->second, "the schedule was deleted");
    std::erase_if(unsent_, [&](const Unsent& u) { return u.schedule == it->first; });
    it = watched_.erase(it);
  }

  for (auto& [id, w] : watched_) {
    if (w.schedule.Paused) continue;
    const JobTime beforeSince = w.tracked.since.value_or(now);
    const std::string beforeReason = w.tracked.latest ? w.tracked.latest->reason : std::string();
    // Runs after the schedules were copied in, so the interval is the current one. A change found
    // here joins unsent_ and is queued in this same tick by the loop below.
    if (std::optional<StateChange> c = ApplyClock(w.tracked, now, w.watchedSince, StaleAfter(w.schedule.EveryMinutes)))
      changedLocked(w, *c, beforeSince, beforeReason, true);
  }

  for (const Unsent& u : unsent_) {
    auto it = watched_.find(u.schedule);
    if (it == watched_.end()) continue;
    Watched& w = it->second;
    // The old alert is ended under its own state name, because the state is part of the identity:
    // going from degraded to down ends "3 degraded" and then fires "3 down". Start, end and reason
    // come from the saved change, as the tracked state has already moved on.
    if (u.from != PathState::kOk) {
      AlertNotice n = firingLocked(w, now);
      n.state = std::string(PathStateName(u.from));
      n.firing = false;
      n.startsAt = u.fromSince;
      n.endsAt = u.change.at;
      n.reason = u.fromReason;
      queueAll(n, false);
    }
    // Several changes may have gathered since the last tick. If a path went down and recovered in
    // between, the state is ok by now and the outdated firing notice is left out.
    if (u.change.to != PathState::kOk && u.change.to == w.tracked.state) {
      queueAll(firingLocked(w, now), false);
      w.lastResent = now;
    }
  }
  unsent_.clear();

  for (auto& [id, w] : watched_) {
    if (w.schedule.Paused || w.tracked.state == PathState::kOk) continue;
    // A change told just above has set lastResent to now, so it is not queued twice. After a
    // replay lastResent is empty, so a path still firing is told to the Alertmanagers at the first
    // tick; webhooks get nothing from this loop.
    if (w.lastResent && now - *w.lastResent < kAlertResendEvery) continue;
    queueAll(firingLocked(w, now), true);
    w.lastResent = now;
  }

  auto gone = [&](const Delivery& d) {
    // A delivery in flight stays, because Finish will look it up by its ID. If it fails and goes
    // back to waiting, a later tick drops it.
    if (d.inFlight) return false;
    if (d.kind == TargetKind::kAlertmanager)
      return std::none_of(settings.Alertmanagers.begin(), settings.Alertmanagers.end(),
                          [&](const AlertmanagerTarget& t) { return t.ID == d.target; });
    return std::none_of(settings.Webhooks.begin(), settings.Webhooks.end(),
                        [&](const WebhookTarget& t) { return t.ID == d.target; });
  };
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!gone(*it)) {
      ++it;
      continue;
    }
    ++counts_.dropped[static_cast<int>(it->kind)];
    logLocked(*it, "dropped", "the target was removed", now);
    it = queue_.erase(it);
    queueDirty_ = true;
  }
  // One save covers all the changes of this tick. It is reached even when nothing changed, which
  // also gives an earlier failed save another try.
  saveQueueLocked();
}

// Every test has the same identity, "test test", so for an Alertmanager a new test replaces one
// still waiting, while each webhook gets a delivery per call.
void AlertBook::QueueTest(const AlertSettings& settings, JobTime now) {
  AlertNotice n;
  n.test = true;
  n.state = "test";
  n.subject.schedule = "test";
  n.subject.type = "test";
  n.startsAt = now;
  n.endsAt = now + kAlertValidFor;
  n.reason = "A test alert sent from the alerts page";
  std::lock_guard lock(mu_);
  for (const AlertmanagerTarget& t : settings.Alertmanagers) queueLocked(TargetKind::kAlertmanager, t.ID, n, now);
  for (const WebhookTarget& t : settings.Webhooks) queueLocked(TargetKind::kWebhook, t.ID, n, now);
  saveQueueLocked();
}

void AlertBook::queueLocked(TargetKind kind, const std::string& target, const AlertNotice& n, JobTime now) {
  if (kind == TargetKind::kAlertmanager) {
    // Alertmanager keeps one alert per label set: a newer word of the same alert replaces one not yet sent.
    for (Delivery& d : queue_) {
      // Firing and resolved notices of one state share an identity, so a resolution replaces a
      // firing notice that still waits. Only the notice changes: ID, tries and due time stay, so
      // fresh news does not cut the back-off short. One in flight is left alone, since the sender
      // holds the old copy and a successful Finish would erase the new word unsent.
      if (!d.inFlight && d.kind == kind && d.target == target && d.notice.Identity() == n.Identity()) {
        d.notice = n;
        queueDirty_ = true;
        return;
      }
    }
  }
  Delivery d;
  d.id = nextID_++;
  d.kind = kind;
  d.target = target;
  d.notice = n;
  d.queuedAt = now;
  d.dueAt = now;
  queue_.push_back(std::move(d));
  queueDirty_ = true;
  if (queue_.size() <= kMaxQueuedDeliveries) return;
  // Deliveries in flight are passed over because their Finish is still to come. If all the others
  // are in flight, the one just added is dropped.
  auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Delivery& q) { return !q.inFlight; });
  if (oldest == queue_.end()) return;
  ++counts_.dropped[static_cast<int>(oldest->kind)];
  logLocked(*oldest, "dropped", "more than " + std::to_string(kMaxQueuedDeliveries) + " alerts await delivery", now);
  queue_.erase(oldest);
}

// Hands out copies, so the caller can talk to the targets without the lock. The mark keeps a
// second call from taking the same delivery, and it stays in the queue, and in any save, until
// Finish.
std::vector<Delivery> AlertBook::TakeDue(JobTime now) {
  std::lock_guard lock(mu_);
  std::vector<Delivery> due;
  for (Delivery& d : queue_) {
    if (d.inFlight || d.dueAt > now) continue;
    d.inFlight = true;
    due.push_back(d);
  }
  return due;
}

// An ID no longer in the queue is ignored.
void AlertBook::Finish(std::uint64_t id, bool sent, const std::string& detail, JobTime now) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Delivery& d) { return d.id == id; });
  if (it == queue_.end()) return;
  queueDirty_ = true;
  // Saves on each of the returns below. It is declared after the lock and so destroyed before it,
  // which means the save still runs under mu_ and sees the queue after the erase.
  struct SaveAtEnd {
    AlertBook* book;
    ~SaveAtEnd() { book->saveQueueLocked(); }
  } saveAtEnd{this};
  const int kind = static_cast<int>(it->kind);
  if (sent) {
    ++counts_.sent[kind];
    logLocked(*it, "sent", detail, now);
    queue_.erase(it);
    return;
  }
  ++it->attempts;
  // The tenth failure drops the delivery, after nine waits of 15, 30, 60, 120, 240, 480 and three
  // times 600 seconds: at least 45 min 45 s after the first try.
  if (it->attempts >= kMaxDeliveryAttempts) {
    ++counts_.dropped[kind];
    logLocked(*it, "dropped", detail + "; given up after " + std::to_string(it->attempts) + " tries", now);
    queue_.erase(it);
    return;
  }
  ++counts_.retried[kind];
  const std::chrono::seconds wait = retryAfter(it->attempts);
  it->dueAt = now + wait;
  it->inFlight = false;
  logLocked(*it, "retry", detail + "; next try in " + AgeText(wait), now);
}

void AlertBook::logLocked(const Delivery& d, const std::string& outcome, const std::string& detail, JobTime now) {
  DeliveryLogEntry e;
  e.at = now;
  e.kind = d.kind;
  e.target = d.target;
  e.alert = noticeText(d.notice);
  e.firing = d.notice.firing;
  e.outcome = outcome;
  e.detail = detail;
  // `attempts` counts failures. Finish has already added a failed try, but a successful one is not
  // in it and is added here.
  e.attempt = d.attempts + (outcome == "sent" ? 1 : 0);
  Log("Alert " + outcome + " to " + std::string(TargetKindName(d.kind)) + " " + d.target + ": " + e.alert +
      (detail.empty() ? "" : ": " + detail));
  log_.push_front(std::move(e));
  if (log_.size() > kDeliveryLogKept) log_.pop_back();
}

// A file that cannot be read returns before any member is set. Content that does not decode still
// lets the start go on, with an empty queue.
Status AlertBook::KeepQueueIn(const std::filesystem::path& file) {
  Result<std::optional<std::string>> text = ReadSettingsText(file, "alerts-queue.json");
  if (!text.ok()) return text.error();
  std::vector<Delivery> kept;
  bool keepAside = false;
  if (*text) {
    Result<std::vector<Delivery>> decoded = DecodeAlertQueue(**text);
    if (decoded.ok()) {
      kept = std::move(*decoded);
    } else {
      Log("alerts-queue.json is invalid: " + decoded.message());
      keepAside = true;
    }
  }
  std::lock_guard lock(mu_);
  queueFile_ = file;
  queueKeepAside_ = keepAside;
  for (Delivery& d : kept) {
    // New IDs must start above the kept ones, since Finish finds a delivery by ID alone: a kept ID
    // of 7 moves the next one to at least 8.
    nextID_ = std::max(nextID_, d.id + 1);
    queue_.push_back(std::move(d));
  }
  if (!kept.empty()) Log("Alerts awaiting delivery taken from alerts-queue.json: " + std::to_string(kept.size()));
  return {};
}

// Does nothing without a change or without a file. The dirty mark is cleared first and set again
// on failure, so the next call tries again even if the queue has not changed since.
void AlertBook::saveQueueLocked() {
  if (!queueDirty_ || queueFile_.empty()) return;
  queueDirty_ = false;
  std::vector<Delivery> all(queue_.begin(), queue_.end());
  // SaveSettingsText logs every failure; once is enough until it works again.
  if (queueSaveFailing_) {
    Status retried = WriteFileAtomic(queueFile_, EncodeAlertQueue(all), 0600);
    if (retried.ok()) queueSaveFailing_ = false;
    else queueDirty_ = true;
    return;
  }
  if (!SaveSettingsText(queueFile_, "alerts-queue.json", queueKeepAside_, EncodeAlertQueue(all)).ok()) {
    queueSaveFailing_ = true;
    queueDirty_ = true;
  }
}

// Sorted by ID as text, so "10" comes before "2". Entries that no Tick has listed are left out.
std::vector<FiringPath> AlertBook::Firing() const {
  std::lock_guard lock(mu_);
  std::vector<FiringPath> out;
  for (const auto& [id, w] : watched_) {
    if (w.tracked.state == PathState::kOk || !w.listed) continue;
    FiringPath f;
    f.subject = subjectLocked(w);
    f.state = w.tracked.state;
    f.since = w.tracked.since.value_or(w.watchedSince);
    if (w.tracked.latest) {
      f.reason = w.tracked.latest->reason;
      f.figures = w.tracked.latest->figures;
      f.latestAt = w.tracked.latest->updated;
    }
    if (f.state == PathState::kStale) f.reason = "no result for two intervals";
    f.alertAfter = w.schedule.AlertAfter;
    out.push_back(std::move(f));
  }
  return out;
}

// Changes of schedules no longer listed keep the subject recorded at the time.
std::vector<AlertChange> AlertBook::Changes() const {
  std::lock_guard lock(mu_);
  std::vector<AlertChange> out(changes_.begin(), changes_.end());
  // Changes found at start came before schedules.json was followed: name them as it does now.
  for (AlertChange& c : out) {
    auto it = watched_.find(c.subject.schedule);
    if (it != watched_.end() && it->second.listed) c.subject = subjectLocked(it->second);
  }
  return out;
}

std::vector<DeliveryLogEntry> AlertBook::DeliveryLog() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

DeliveryCounts AlertBook::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Counts deliveries in flight too, as they stay in the queue until Finish.
std::size_t AlertBook::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace pv::server
