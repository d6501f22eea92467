// The alert book: results move states and queue alerts to each target; firing alerts are sent
// again to Alertmanagers; failed deliveries back off and are dropped within their bounds; a
// paused or deleted schedule ends its alert; a restart rebuilds the states from the files.
#include "server/context/alert_book.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

using namespace std::chrono;

// Drives the book through its public methods on a made-up clock, so waits of minutes pass without
// sleeping. Job records are encoded as text and given to Observe, Tick turns the changes into
// deliveries, and the tests take these and answer them through Finish in place of a real sender.
// No target is contacted. Times are offsets from this fixed start, and the Book helper keeps a
// minute counter so that results and ticks move on together.
const JobTime kStart = *ParseJobTime("2026-12-18T10:00:00Z");

// Builds a completed job of schedule "1", the ID that schedule() uses; with another ID the result
// would land on a different path. The failure text set here is what the tests later expect as the
// alert's reason.
std::string jobText(const std::string& status, JobTime at, const std::string& degraded = "") {
  JobInfo j;
  j.Type = "ping";
  j.State = "completed";
  j.Source = "1 (lab)";
  j.Destination = "127.0.0.1";
  j.RTT = "0.5 ms";
  j.Status = status;
  j.Reason = status == "failed" ? "connection refused" : "";
  j.Updated = FormatJobTime(time_point_cast<system_clock::duration>(system_clock::time_point(at.time_since_epoch())));
  j.Schedule = "1";
  j.Degraded = degraded;
  return EncodeJobInfo(j);
}

// With a one-minute interval, two intervals without a result are two minutes. AlertAfter keeps its
// default, which these tests expect to need two equal results in a row.
Schedule schedule() {
  Schedule s;
  s.ID = "1";
  s.Type = "ping";
  s.Source = "1";
  s.Destination = "127.0.0.1";
  s.EveryMinutes = 1;
  return s;
}

// One target of each kind with different IDs. Tests that need a single kind clear the other list.
AlertSettings targets() {
  AlertSettings s;
  s.Alertmanagers = {{"1", "http://127.0.0.1:9", false}};
  s.Webhooks = {{"2", "http://127.0.0.1:9/hook", "{CRYPT}x", false}};
  return s;
}

// Pairs a book with the number of results fed so far, which serves as both the clock and the job
// key. As results lie a full minute apart, each tick of a firing path also reaches the
// Alertmanager's resend time.
struct Book {
  AlertBook book;
  int n = 0;
  // One result a minute after the last, then a tick.
  void result(const std::string& status, const std::string& degraded = "") {
    const JobTime at = kStart + minutes(++n);
    book.Observe("1/job" + std::to_string(n), jobText(status, at, degraded));
    // The result must be observed before the tick of the same moment, so that its change is queued
    // in that tick.
    book.Tick({schedule()}, targets(), at);
  }
  // The due deliveries, all answered `sent`, as "kind state firing|resolved".
  std::vector<std::string> deliver(bool sent = true, JobTime at = {}) {
    // An empty time stands for the moment of the latest result.
    if (at == JobTime{}) at = kStart + minutes(n);
    std::vector<std::string> out;
    for (const Delivery& d : book.TakeDue(at)) {
      out.push_back(std::string(TargetKindName(d.kind)) + " " + d.notice.state + " " +
                    (d.notice.firing ? "firing" : "resolved"));
      // With `sent` false the delivery stays in the queue and is due again only after its
      // back-off.
      book.Finish(d.id, sent, sent ? "" : "connection refused", at);
    }
    return out;
  }
};

TEST(AlertBook, DownAfterTwoFailuresFiresToEveryTargetAndRecoveryResolves) {
  Book b;
  b.book.Tick({schedule()}, targets(), kStart);
  b.result("success");
  b.result("failed");
  EXPECT_TRUE(b.deliver().empty()) << "one failure alone";
  b.result("failed");
  EXPECT_EQ(b.deliver(), (std::vector<std::string>{"alertmanager down firing", "webhook down firing"}));
  ASSERT_EQ(b.book.Firing().size(), 1u);
  EXPECT_EQ(b.book.Firing()[0].reason, "connection refused");
  // The schedule names no destination agent, so the link carries "host" and not "agent".
  EXPECT_EQ(b.book.Firing()[0].subject.historyPath, "/history?type=ping&source=1&host=127.0.0.1");
  EXPECT_EQ(b.book.Firing()[0].subject.sourceName, "1 (lab)");

  // Firing alerts go to Alertmanagers again each minute, webhooks hear of changes only.
  b.book.Tick({schedule()}, targets(), kStart + minutes(b.n) + seconds(30));
  EXPECT_TRUE(b.deliver(true, kStart + minutes(b.n) + seconds(30)).empty());
  b.result("failed");
  EXPECT_EQ(b.deliver(), std::vector<std::string>{"alertmanager down firing"});

  b.result("success");
  EXPECT_EQ(b.deliver(), std::vector<std::string>{"alertmanager down firing"}) << "one success alone: still down";
  b.result("success");
  EXPECT_EQ(b.deliver(), (std::vector<std::string>{"alertmanager down resolved", "webhook down resolved"}));
  EXPECT_TRUE(b.book.Firing().empty());
  // The Alertmanager got the first firing notice, two resends and the resolution, which makes 4.
  // The webhook got the firing notice and the resolution, which makes 2.
  EXPECT_EQ(b.book.Counts().sent[0], 4u);
  EXPECT_EQ(b.book.Counts().sent[1], 2u);
  const std::vector<AlertChange> changes = b.book.Changes();
  // The resends are not changes: only going down and recovering are listed, the newest first.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].to, PathState::kOk);
  EXPECT_EQ(changes[1].to, PathState::kDown);
}

TEST(AlertBook, DegradedThenDownEndsOneAlertAndFiresTheOther) {
  Book b;
  b.book.Tick({schedule()}, targets(), kStart);
  b.result("success", "RTT 250 ms above 100 ms");
  b.result("success", "RTT 260 ms above 100 ms");
  EXPECT_EQ(b.deliver(), (std::vector<std::string>{"alertmanager degraded firing", "webhook degraded firing"}));
  b.result("failed");
  b.result("failed");
  // The first failure leaves the path degraded, and its tick queues a resend to the Alertmanager
  // that nobody takes. The resolution replaces that one, so no "degraded firing" is left in front.
  // The old alert ends before the new one fires.
  EXPECT_EQ(b.deliver(), (std::vector<std::string>{"alertmanager degraded resolved", "webhook degraded resolved",
                                                    "alertmanager down firing", "webhook down firing"}));
}

// Fails one webhook delivery until it is given up, measuring each wait by asking for due
// deliveries second by second.
TEST(AlertBook, FailedDeliveriesBackOffAndAreDroppedAfterTheirTries) {
  AlertBook book;
  AlertSettings hookOnly = targets();
  hookOnly.Alertmanagers.clear();
  book.QueueTest(hookOnly, kStart);
  JobTime now = kStart;
  std::vector<Delivery> due = book.TakeDue(now);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(book.TakeDue(now).empty()) << "in flight";
  std::vector<seconds> waits;
  for (int i = 1;; ++i) {
    book.Finish(due[0].id, false, "answered 503", now);
    if (i == kMaxDeliveryAttempts) break;
    JobTime next = now;
    do {
      next += seconds(1);
      due = book.TakeDue(next);
    } while (due.empty() && next - now < hours(1));
    ASSERT_EQ(due.size(), 1u) << i;
    waits.push_back(duration_cast<seconds>(next - now));
    now = next;
  }
  // Ten tries have nine waits between them. Doubling 480 s would give 960 s, so the limit of 600 s
  // holds from the seventh wait on.
  EXPECT_EQ(waits, (std::vector<seconds>{15s, 30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}));
  EXPECT_EQ(book.Queued(), 0u);
  EXPECT_EQ(book.Counts().retried[1], 9u);
  EXPECT_EQ(book.Counts().dropped[1], 1u);
  EXPECT_EQ(book.DeliveryLog().front().outcome, "dropped");
  EXPECT_EQ(book.DeliveryLog().front().detail, "answered 503; given up after 10 tries");
  // Entry 1 is the ninth failure, the last that was still given another try.
  EXPECT_EQ(book.DeliveryLog()[1].detail, "answered 503; next try in 10 min");
}

TEST(AlertBook, TheQueueIsBoundedAndAlertmanagersKeepOnlyTheNewestWordOfAnAlert) {
  AlertBook book;
  AlertSettings hookOnly = targets();
  hookOnly.Alertmanagers.clear();
  // Runs one time more than the bound. The notices share an identity, but webhook deliveries are
  // not merged, so 1001 are queued and one is dropped.
  for (std::size_t i = 0; i <= kMaxQueuedDeliveries; ++i) book.QueueTest(hookOnly, kStart);
  EXPECT_EQ(book.Queued(), kMaxQueuedDeliveries);
  EXPECT_EQ(book.Counts().dropped[1], 1u);

  AlertBook am;
  AlertSettings amOnly = targets();
  amOnly.Webhooks.clear();
  for (int i = 0; i < 5; ++i) am.QueueTest(amOnly, kStart + minutes(i));
  const std::vector<Delivery> due = am.TakeDue(kStart + minutes(5));
  ASSERT_EQ(due.size(), 1u);
  // All five tests fell into one delivery that carries the notice of the last, queued at minute 4
  // and so valid until minute 8.
  EXPECT_EQ(due[0].notice.endsAt, kStart + minutes(4) + kAlertValidFor);
}

// The pause or deletion is ticked at the same minute as the last result, so the two deliveries
// found can only be the resolutions, one for each target.
TEST(AlertBook, APausedOrDeletedScheduleEndsItsAlertAndARemovedTargetDropsItsDeliveries) {
  for (const char* how : {"paused", "deleted"}) {
    Book b;
    b.book.Tick({schedule()}, targets(), kStart);
    b.result("failed");
    b.result("failed");
    EXPECT_EQ(b.deliver().size(), 2u);
    std::vector<Schedule> now = {schedule()};
    if (std::string(how) == "paused") now[0].Paused = true;
    else now.clear();
    b.book.Tick(now, targets(), kStart + minutes(b.n));
    std::vector<Delivery> due = b.book.TakeDue(kStart + minutes(b.n));
    ASSERT_EQ(due.size(), 2u) << how;
    EXPECT_FALSE(due[0].notice.firing);
    EXPECT_EQ(due[0].notice.reason, std::string("the schedule was ") + how);
    EXPECT_TRUE(b.book.Firing().empty());
  }
  Book b;
  b.book.QueueTest(targets(), kStart);
  // Empty settings remove both targets at once, so both waiting tests are dropped.
  b.book.Tick({}, AlertSettings{}, kStart);
  EXPECT_EQ(b.book.Queued(), 0u);
  EXPECT_EQ(b.book.DeliveryLog().front().detail, "the target was removed");
}

TEST(AlertBook, NoResultForTwoIntervalsIsStale) {
  Book b;
  b.book.Tick({schedule()}, targets(), kStart);
  b.result("success");
  // Exactly two minutes after the result the path is not yet stale; the gap has to be longer than
  // two intervals.
  b.book.Tick({schedule()}, targets(), kStart + minutes(b.n + 2));
  EXPECT_TRUE(b.deliver(true, kStart + minutes(b.n + 2)).empty());
  b.book.Tick({schedule()}, targets(), kStart + minutes(b.n + 2) + seconds(15));
  std::vector<Delivery> due = b.book.TakeDue(kStart + minutes(b.n + 3));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].notice.state, "stale");
  // The reason is fixed when the notice is queued, 2 min 15 s after the result, although the
  // delivery is taken only at three minutes.
  EXPECT_EQ(due[0].notice.reason, "no result for 2 min 15 s");
}

// In time order the files read success, failed, failed, so the path is down from minute 3. In the
// order observed, the success would fall between the failures and break the run.
TEST(AlertBook, ARestartRebuildsStatesFromTheFilesAndTellsOnlyAlertmanagersAgain) {
  AlertBook book;
  book.BeginReplay(kStart + minutes(10));
  // Files come in key order, not time order.
  book.Observe("1/c", jobText("failed", kStart + minutes(3)));
  book.Observe("1/a", jobText("success", kStart + minutes(1)));
  book.Observe("1/b", jobText("failed", kStart + minutes(2)));
  book.FinishReplay();
  // The newest result is seven minutes old by now, yet the path is expected to be down and not
  // stale: replayed schedules are watched from the start of the replay.
  book.Tick({schedule()}, targets(), kStart + minutes(10));
  ASSERT_EQ(book.Firing().size(), 1u);
  EXPECT_EQ(book.Firing()[0].state, PathState::kDown);
  EXPECT_EQ(book.Firing()[0].since, kStart + minutes(3));
  ASSERT_EQ(book.Changes().size(), 1u);
  EXPECT_EQ(book.Changes()[0].subject.type, "ping") << "named as schedules.json names it";
  const std::vector<Delivery> due = book.TakeDue(kStart + minutes(10));
  // The replayed change was never marked for sending, so the webhook hears nothing. The
  // Alertmanager gets the alert through the resend step, with the start time taken from the file.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, TargetKind::kAlertmanager);
  EXPECT_EQ(due[0].notice.startsAt, kStart + minutes(3));
}

}  // namespace
}  // namespace pv::server

namespace pv::server {
namespace {

// Each new book on the same file plays a restart. The queue is written whenever it changes and not
// when the book is destroyed, so the first book needs no closing call.
TEST(AlertBook, AlertsAwaitingDeliveryOutliveARestart) {
  test::TempFolder dir;
  const std::filesystem::path file = dir.path() / "alerts-queue.json";
  AlertSettings hookOnly = targets();
  hookOnly.Alertmanagers.clear();
  {
    AlertBook book;
    ASSERT_TRUE(book.KeepQueueIn(file).ok());
    book.QueueTest(hookOnly, kStart);
    const std::vector<Delivery> due = book.TakeDue(kStart);
    ASSERT_EQ(due.size(), 1u);
    // The failure is saved with its count of one try and a due time 15 s after the start, which
    // the next book has to respect.
    book.Finish(due[0].id, false, "answered 503", kStart);
  }
  AlertBook again;
  ASSERT_TRUE(again.KeepQueueIn(file).ok());
  EXPECT_EQ(again.Queued(), 1u);
  EXPECT_TRUE(again.TakeDue(kStart + seconds(14)).empty()) << "its back-off is kept";
  const std::vector<Delivery> due = again.TakeDue(kStart + kFirstRetryAfter);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].attempts, 1);
  EXPECT_TRUE(due[0].notice.test);
  EXPECT_EQ(due[0].notice.endsAt, kStart + kAlertValidFor);
  again.Finish(due[0].id, true, "", kStart + kFirstRetryAfter);
  AlertBook third;
  ASSERT_TRUE(third.KeepQueueIn(file).ok());
  EXPECT_EQ(third.Queued(), 0u) << "a delivered alert leaves the file";

  // An invalid file is read as empty and kept aside at the first save.
  std::ofstream(file) << "{not json";
  AlertBook fresh;
  ASSERT_TRUE(fresh.KeepQueueIn(file).ok());
  EXPECT_EQ(fresh.Queued(), 0u);
  // Reading the invalid file does not move it. This test alert causes the first save, and that
  // sets the old content aside.
  fresh.QueueTest(hookOnly, kStart);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "alerts-queue.json.invalid"));
}

}  // namespace
}  // namespace pv::server
