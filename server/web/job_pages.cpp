// The job pages.
#include "server/web/job_pages.h"

#include "common/base/process_log.h"
#include "server/dispatch/job_dispatch.h"
#include "server/dispatch/schedule_runs.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/job_files.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {
namespace {

std::string actingUser(const http::Request& r) { return http::BasicAuth(r).username; }

// The form's test: the destination is the agent of "DestinationAgent" when "destchk" says
// "agent" (a speed test always names its fetching agent there), else the host typed in.
TestRequest formRequest(TestType type, const Form& form, const http::Request& r) {
  TestRequest req;
  req.type = type;
  req.source = form.Get("Source");
  if (form.Get("destchk") == "agent") {
    req.destinationAgent = form.Get("DestinationAgent");
  } else {
    req.destination = form.Get("DestinationCustom");
  }
  if (type == TestType::kConnect) req.port = form.Get("port");
  if (type == TestType::kSpeed) req.duration = form.Get("duration");
  req.actingUser = actingUser(r);
  return req;
}

void postNewJob(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Result<Form> read = ReadForm(r);
  if (!read.ok() && read.error().kind == ErrorKind::kDenied) {
    http::Error(w, read.message(), 413);
    return;
  }
  Form form = read.ok() ? std::move(*read) : Form{};  // an unreadable form has empty fields
  const std::optional<TestType> type = TestTypeOf(form.Get("testType"));
  if (!type) {
    w.writeHeader(200);
    return;
  }
  const TestRequest request = formRequest(*type, form, r);
  const std::vector<Agent> agents = ctx.config.Agents();
  const std::string every = form.Get("repeat");
  // "Repeat every N minutes" is checked before anything starts; this request's run is the first.
  if (!every.empty() && !ParseRepeatMinutes(every))
    return FlashAndRedirect(ctx, w, session, "Failed: " + std::string(kRepeatRangeMessage), "/jobs/add");
  Result<ValidTest> test = ValidateTest(request, agents);
  std::optional<Schedule> repeat;
  if (!every.empty() && test.ok()) {
    const JobTime now = ToJobTime(ctx.Now());
    Result<Schedule> made = ScheduleFor(*test, every, now);
    // This request's run is the schedule's first: the next falls a period later.
    if (made.ok() && Decide(*made, agents, now).run) repeat = std::move(*made);
  }
  // Joined, not formatted: a user name may hold a NUL byte, which would end a "%s" early.
  Log(std::string(*type == TestType::kPing ? "Ping" : *type == TestType::kConnect ? "Connect" : "Speed") +
      " test initiated by " + request.actingUser);
  if (*type == TestType::kSpeed) {
    if (std::string note = SpeedLengthOf(request.duration).note; !note.empty()) AddFlash(session, note);
  }
  std::string message;
  auto watch = std::make_shared<DispatchWatch>();
  if (!test.ok()) {
    message = test.message();
  } else if (Result<SpeedTestStruct> started = StartTest(ctx, *test, watch); !started.ok()) {
    message = "Failed: " + started.message();
  } else {
    // A test its agent did not take is said so; one still running is reported as added.
    const std::optional<DispatchOutcome> outcome = watch->Wait(kStartReportWait);
    const std::string unstarted = outcome ? StartFailureMessage(*outcome) : "";
    message = unstarted.empty() ? "Successfully added job" : unstarted;
    if (repeat) {
      if (Result<std::string> added = ctx.schedules.Add(*repeat); added.ok()) {
        const std::string every = "repeated every " + std::to_string(repeat->EveryMinutes) + " minutes";
        if (unstarted.empty()) {
          message += ", " + every;
        } else {
          AddFlash(session, message);
          message = "Schedule added, " + every;
        }
      } else {
        // The test runs once; the repeat it asked for is not kept, and the page says so.
        AddFlash(session, message);
        message = "Failed: the repeat was not kept: " + added.message();
      }
    }
  }
  FlashAndRedirect(ctx, w, session, message, "/jobs/add");
}

}  // namespace

void listJobs(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadPageOrAbort(w, Page::JobList);
  if (!set.ok()) return;
  JobListPagedata data{InitialPageInfo(Page::JobList), {}};
  if (!RequireLoggedIn(w, session)) return;
  FillFromSession(data.Pageinfo, session);
  ForEachJob(ctx.store, [&](StoredJob& stored) {
    if (!stored.report.ok) Log("json is invalid");
    data.Rows.push_back(std::move(stored.job));
    return true;
  });
  RenderPage(w, *set, data);
}

void newJobUI(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    postNewJob(ctx, w, r);
    return;
  }
  Session session = GetSession(ctx, r);
  auto set = LoadPageOrAbort(w, Page::NewJob);
  if (!set.ok()) return;
  NewJobPagedata data;
  data.Pageinfo = InitialPageInfo(Page::NewJob);
  if (!RequireLoggedIn(w, session)) return;
  TakeFlash(session, data.Pageinfo);
  FillFromSession(data.Pageinfo, session);
  data.Agents = ctx.config.Agents();
  for (Agent& a : data.Agents) a.AuthToken.clear();
  SaveSession(ctx, w, session);
  RenderPage(w, *set, data);
}

void JobDeleteGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.vars["id"];
  Log("Deleting Job " + id + " requested by " + actingUser(r));
  (void)ctx.store.Erase(KeyFromJobID(id));  // a missing or refused job changes nothing
  w.header().set("Location", "/jobs");
  w.writeHeader(302);
}

}  // namespace pv::server
