// The job pages: the new-job form (its checks and messages, the one speed length rule, what it
// starts) and the pages of the job list.
#include "server/web/job_pages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "server/jobs/job_files.h"
#include "server/testing/server_test_kit.h"
#include "server/web/page_render.h"

namespace pv::server {
namespace {

// Posts form bodies straight to newJobUI and requests to listJobs, then checks the recorded answer
// and what the server context holds afterwards. The form tests share two agents that cannot be
// reached, so a form that passes its checks still ends in a predictable start failure, which tells
// it apart from a form that was refused. Each test gets a fresh fixture, so its speed list and
// schedules start empty. The paging tests store 450 jobs, render the real templates and look for
// marker texts in the HTML.
class NewJobForm : public ::testing::Test {
 protected:
  // Nothing listens on port 1: the tasks the form starts fail at once.
  test::TestServer server_{{{.ID = "1", .Name = "a", .FQDN = "127.0.0.1", .Port = "1"},
                            {.ID = "2", .Name = "b", .FQDN = "127.0.0.2", .Port = "1"}}};

  // Posts the form; returns the queued flash messages (empty when no session was saved), the job
  // named in a message written as "(job …)".
  std::vector<std::string> post(const std::string& body, http::ResponseRecorder& w) {
    http::Request r = test::FormRequest("POST", "/jobs/add", body);
    newJobUI(*server_.ctx, w, r);
    std::vector<std::string> flashes = test::Flashes(w);
    for (std::string& f : flashes) {
      // Cuts the message at the marker and appends fixed text, so expected strings need not know
      // the job's name; whatever followed the marker is dropped too. Messages without the marker
      // stay whole.
      if (std::size_t job = f.find(" (job "); job != std::string::npos) f = f.substr(0, job) + " (job …)";
    }
    return flashes;
  }
};

TEST_F(NewJobForm, ChecksQueueMessagesAndSpeedLengths) {
  using V = std::vector<std::string>;
  // The agents refuse every connection: a started test says that it did not start, and its job.
  const std::string ok = "Failed: the test could not start: connection refused (job …)";
  // One text covers an unknown source, an unknown destination agent and a speed test without an
  // agent as destination.
  const std::string bad = "Failed: Invalid Source or Destination";
  // A notice, not a refusal: the form goes on with 1 second, so this message comes first and the
  // outcome follows it.
  const std::string defaulted = "Invalid duration, used 1 second default";
  // The durations cover each correction: "abc" and -5 become 1, 45 is cut to 30, and %2B3 decodes
  // to "+3", which is read as 3 without a notice.
  struct Case {
    std::string body;
    V flashes;
    std::string speedDuration;  // of the request added to the speed list; "" when none
  } cases[] = {
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=abc", V{defaulted, ok}, "1"},
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=45", V{"Maximum duration exceeded", ok}, "30"},
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=-5", V{defaulted, ok}, "1"},
      {"testType=speed&Source=2&destchk=agent&DestinationAgent=2&duration=%2B3", V{ok}, "3"},
      {"testType=speed&Source=1&destchk=custom&DestinationAgent=2&duration=3", V{bad}, ""},
      {"testType=speed&Source=9&destchk=agent&DestinationAgent=2&duration=x", V{defaulted, bad}, ""},
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80x", V{"Failed: Invalid port"}, ""},
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=99999", V{ok}, ""},
      {"testType=connect&Source=1&destchk=agent&DestinationAgent=7&port=80", V{bad}, ""},
      {"testType=ping&Source=9&destchk=custom&DestinationCustom=h", V{bad}, ""},
      {"testType=ping&Source=1&destchk=custom", V{ok}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The cases share one context and the speed list keeps growing, so each case is measured
    // against the size just before its post.
    const std::size_t before = server_.ctx->speedTests.Size();
    http::ResponseRecorder w;
    EXPECT_EQ(post(c.body, w), c.flashes);
    // Refused and started forms redirect alike; only the queued messages tell them apart.
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.sentHeaders.get("Location"), "/jobs/add");
    const std::vector<SpeedTestStruct> listed = server_.ctx->speedTests.Snapshot();
    // Must be an ASSERT: on a wrong size the test stops here, before back() could read an empty
    // list or an earlier case's request.
    ASSERT_EQ(listed.size(), before + (c.speedDuration.empty() ? 0 : 1));
    if (!c.speedDuration.empty()) {
      EXPECT_EQ(listed.back().Duration, c.speedDuration);
    }
  }
  // Every speed dispatch failed (port 1): each request says so instead of staying pending.
  server_.ctx->dispatcher.WaitIdle();
  // Dispatches finish in the background, so this check holds only after the wait above. It covers
  // the four requests that the cases added.
  for (const SpeedTestStruct& s : server_.ctx->speedTests.Snapshot()) EXPECT_EQ(s.State, "failed");
}

TEST_F(NewJobForm, RepeatMakesAScheduleOfTheCheckedTest) {
  http::ResponseRecorder w;
  const std::string refused = "Failed: the test could not start: connection refused (job …)";
  // The message order shows the steps: the length is corrected, the first run is tried, then the
  // schedule is added although that run failed.
  EXPECT_EQ(post("testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=-5&repeat=7", w),
            (std::vector<std::string>{"Invalid duration, used 1 second default", refused,
                                      "Schedule added, repeated every 7 minutes"}));
  http::ResponseRecorder w2;
  // %2B080 decodes to "+080"; the schedule must hold the checked number, "80", not the text as
  // typed.
  EXPECT_EQ(post("testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=%2B080&repeat=1", w2),
            (std::vector<std::string>{refused, "Schedule added, repeated every 1 minutes"}));
  const std::vector<Schedule> made = server_.ctx->schedules.Snapshot();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].Duration, "1") << "a schedule keeps the length its first run had";
  EXPECT_EQ(made[0].DestinationAgent, "2");
  EXPECT_EQ(made[1].Port, "80");
  EXPECT_EQ(made[1].Destination, "h");
  // This form sent no alertAfter, so the default applies.
  EXPECT_EQ(made[1].AlertAfter, kDefaultAlertAfter);

  // How many results in a row must agree is the schedule's; outside 1 to 100 nothing starts.
  http::ResponseRecorder w4;
  post("testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80&repeat=5&alertAfter=4", w4);
  ASSERT_EQ(server_.ctx->schedules.Snapshot().size(), 3u);
  EXPECT_EQ(server_.ctx->schedules.Snapshot()[2].AlertAfter, 4);
  // 0 and 101 lie just outside the range and "x" is no number. The refusal is the sole message, so
  // no first run was tried either.
  for (const char* bad : {"0", "101", "x"}) {
    http::ResponseRecorder w5;
    EXPECT_EQ(post(std::string("testType=ping&Source=1&destchk=custom&DestinationCustom=h&repeat=5&alertAfter=") + bad, w5),
              (std::vector<std::string>{"Failed: Alert after must be from 1 to 100 results in a row"}));
  }
  EXPECT_EQ(server_.ctx->schedules.Snapshot().size(), 3u);

  http::ResponseRecorder w3;
  // A repeat of 0 is refused and does not count as "no repeat".
  EXPECT_EQ(post("testType=ping&Source=1&destchk=custom&DestinationCustom=h&repeat=0", w3),
            (std::vector<std::string>{"Failed: Repeat every must be from 1 to 1440 minutes"}));
  EXPECT_EQ(server_.ctx->schedules.Snapshot().size(), 3u);
}

TEST_F(NewJobForm, UnknownTestTypeAnswersEmpty) {
  http::ResponseRecorder w;
  // An empty result here means that no session was saved, so no message waits for a later page.
  EXPECT_TRUE(post("testType=trace&Source=1", w).empty());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(server_.ctx->speedTests.Size(), 0u);
}

}  // namespace
}  // namespace pv::server

namespace pv::server {
namespace {

TEST(JobListPages, NumbersAroundTheCurrentPage) {
  using V = std::vector<std::size_t>;
  // Page 1 is first, last and current at once, yet is listed once.
  EXPECT_EQ(PageNumbers(1, 1), V{1});
  // The parentheses keep the macro from splitting the braced list at its commas. Pages 1 to 3
  // touch the last page, so there is no gap and no 0.
  EXPECT_EQ(PageNumbers(1, 4), (V{1, 2, 3, 4}));
  EXPECT_EQ(PageNumbers(1, 40), (V{1, 2, 3, 0, 40}));
  // Two either side of 20 gives 18 to 22; the zeros stand for pages 2 to 17 and 23 to 39.
  EXPECT_EQ(PageNumbers(20, 40), (V{1, 0, 18, 19, 20, 21, 22, 0, 40}));
  EXPECT_EQ(PageNumbers(40, 40), (V{1, 0, 38, 39, 40}));
}

// The job list of 450 stored jobs, rendered with the shipped templates.
class JobListPaging : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTemplateModifiers();
    previous_ = std::filesystem::current_path();
    // Page templates are opened relative to the working folder, so it must be the parent of the
    // pages folder before anything is rendered.
    std::filesystem::current_path(std::filesystem::path(PATHVANE_PAGES_DIR).parent_path());
    // 450 jobs make two full pages of 200 and a last one of 50.
    for (int i = 0; i < 450; ++i) {
      JobInfo j{"", "ping", "completed", "1 (a)", "h", "N/A", "N/A", "1.5 ms", "N/A", "N/A", "success",
                "2026-12-18T10:00:00Z", ""};
      char ref[8];
      // Zero padding makes the order by name equal the order by number, which the page checks rely
      // on.
      std::snprintf(ref, sizeof ref, "%03d", i);
      ASSERT_TRUE(WriteJob(server_.ctx->store, std::string("1/") + ref, j).ok());
    }
  }
  // The working folder belongs to the whole process, so later tests would inherit it if it were
  // not put back.
  void TearDown() override { std::filesystem::current_path(previous_); }
  std::string page(const std::string& target) {
    http::Request r = test::FormRequest("GET", target);
    // Without a logged-in session the list answers 403 and there would be no rows to count.
    r.headers.add("Cookie", test::LoggedInCookie(*server_.ctx));
    http::ResponseRecorder w;
    listJobs(*server_.ctx, w, r);
    EXPECT_EQ(w.status, 200);
    return w.body;
  }
  // Counts rows by the opening text of their tag, so it depends on how the template writes that
  // tag.
  static std::size_t rows(const std::string& html) {
    std::size_t n = 0;
    for (std::size_t at = html.find("<tr data-updated="); at != std::string::npos; at = html.find("<tr data-updated=", at + 1)) ++n;
    return n;
  }

  test::TestServer server_;
  std::filesystem::path previous_;
};

TEST_F(JobListPaging, PagesInTheFolderOrderWithLinksToTheOthers) {
  const std::string third = page("/jobs?page=3");
  EXPECT_EQ(rows(third), 50u);
  // Page 3 skips 2 × 200 = 400 jobs, so its first row is number 401 although that job's name ends
  // in 400.
  EXPECT_NE(third.find("Jobs 401–450 of 450"), std::string::npos);
  EXPECT_NE(third.find("/jobs/1_400/delete"), std::string::npos);  // folder order: 400 to 449
  EXPECT_EQ(third.find("/jobs/1_399/delete"), std::string::npos);
  EXPECT_NE(third.find("href=\"/jobs?page=2\" rel=\"prev\""), std::string::npos);
  EXPECT_EQ(third.find("rel=\"next\""), std::string::npos);
  // No page or a bad one is the first; one past the end is the last.
  for (const char* target : {"/jobs", "/jobs?page=abc", "/jobs?page=0"}) {
    const std::string first = page(target);
    EXPECT_EQ(rows(first), kJobListPageSize) << target;
    EXPECT_NE(first.find("/jobs/1_000/delete"), std::string::npos) << target;
  }
  // Page 99 is brought back to page 3, hence 50 rows.
  EXPECT_EQ(rows(page("/jobs?page=99")), 50u);
}

}  // namespace
}  // namespace pv::server
