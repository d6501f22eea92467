// The job pages.
#include "server/web/job_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "server/dispatch/job_dispatch.h"
#include "server/dispatch/schedule_runs.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/job_files.h"
#include "server/jobs/thresholds.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"
#include "server/web/result_grid.h"
#include "server/web/result_texts.h"

namespace pv::server {
namespace {

std::string actingUser(const http::Request& r) { return http::BasicAuth(r).username; }

}  // namespace

JobRow JobRowOf(JobInfo job, const std::vector<Agent>& agents) {
  JobRow row;
  static_cast<JobInfo&>(row) = std::move(job);
  const JobKind kind = KindOf(row.Type);
  auto shown = [](const std::string& stored, std::optional<double> value, auto text) {
    if (value) return text(*value);
    return stored == "N/A" ? std::string() : stored;
  };
  const std::int32_t step = ResolutionMicros(row.Resolution).value_or(0);
  std::optional<double> rtt = RttMilliseconds(row.RTT);
  // A connect time in microseconds is shown to its own step, not as whole milliseconds.
  if (const std::optional<std::int64_t> us = ParseDecimalInt(row.ConnectUs); rtt && kind == JobKind::kConnect && us)
    rtt = static_cast<double>(*us) / 1000;
  row.RTTText = shown(row.RTT, rtt, [&](double ms) { return RttText(kind, ms, step); });
  auto millis = [&](const std::string& text) -> std::string {
    const std::optional<double> ms = RttMilliseconds(text + " ms");
    return ms ? Significant(*ms, 3, MillisDecimals(step)) : std::string();
  };
  if (!row.Count.empty() && !row.Loss.empty()) {
    const std::optional<double> loss = RttMilliseconds(row.Loss + " ms");  // a plain decimal
    row.LossText = (loss ? Significant(*loss, 3, 3) : row.Loss) + " % loss (" + row.Received + " of " + row.Sent + ")";
  }
  if (!row.Count.empty() && !millis(row.Min).empty()) {
    row.SpreadText = "min " + millis(row.Min) + " · max " + millis(row.Max) + " · mdev " + millis(row.Mdev) + " ms";
  }
  if (!row.Failures.empty()) row.SpreadText += (row.SpreadText.empty() ? "" : " · ") + ("failed: " + row.Failures);
  if (!row.Clock.empty()) row.ClockText = row.Clock + (row.Resolution.empty() ? "" : ", " + row.Resolution);
  row.IsDegraded = row.Degraded.empty() ? "" : "true";
  row.SpeedText = shown(row.Speed, SpeedBitsPerSecond(row.Speed), [](double v) { return ThroughputText(v); });
  row.SizeText = shown(row.Size, SizeBytes(row.Size), [](double v) { return SizeText(v); });
  row.CpuBoundText = CpuBoundText(CpuBoundOf(row.CPUBound));
  row.StreamsText = StreamsText(row);
  row.CpuText = CpuText(row);
  if (kind != JobKind::kOther && !row.Source.empty() && !row.Destination.empty())
    row.HistoryLink = HistoryLink(TargetOf(kind, {row.Source, row.Destination}, RecordedPort(row.Port), agents));
  return row;
}

namespace {

// The form's fields for the next display of the form, in the session.
void keepForm(Session& session, const Form& form) {
  std::vector<std::string> kept;
  for (const auto& [name, value] : form.fields) {
    if (value.size() <= kMaxKeptField && name.size() <= kMaxKeptField) kept.push_back(name + "=" + value);
  }
  session.values[kEnteredFormKey] = std::move(kept);
}

// Takes the kept fields out of the session.
EnteredForm takeForm(Session& session) {
  EnteredForm entered;
  auto it = session.values.find(kEnteredFormKey);
  if (it == session.values.end()) return entered;
  if (const auto* kept = std::get_if<std::vector<std::string>>(&it->second)) {
    Form form;
    for (const std::string& f : *kept) {
      const std::size_t eq = f.find('=');
      if (eq != std::string::npos) form.fields.emplace(f.substr(0, eq), f.substr(eq + 1));
    }
    entered = {form.Get("testType"), form.Get("Source"), form.Get("destchk"), form.Get("DestinationAgent"),
               form.Get("DestinationCustom"), form.Get("port"), form.Get("duration"), form.Get("repeat"),
               form.Get("count"), form.Get("interval"), form.Get("maxRtt"), form.Get("maxLoss"), form.Get("minSpeed"), form.Get("streams")};
  }
  session.values.erase(it);
  return entered;
}

std::size_t pageOf(const http::Request& r) {
  const std::string text = QueryValue(r, "page");
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v > 0 ? v : 1;
}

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
  if (type == TestType::kSpeed) {
    req.duration = form.Get("duration");
    req.streams = form.Get("streams");
  } else {
    req.count = form.Get("count");
    req.interval = form.Get("interval");
  }
  req.actingUser = actingUser(r);
  return req;
}

// The thresholds of the form: the RTT in ms and the loss in percent for ping and connect, the
// throughput in Mbit/s (stored in bits per second) for speed; the other type's fields are not read.
ScheduleLimits formLimits(TestType type, const Form& form) {
  ScheduleLimits limits;
  limits.maxRtt = form.Get("maxRtt");
  if (type != TestType::kSpeed) limits.maxLoss = form.Get("maxLoss");
  if (type == TestType::kSpeed) {
    const std::string_view mbits = TrimSpace(form.Get("minSpeed"));
    double v = 0;
    const auto [end, ec] = std::from_chars(mbits.data(), mbits.data() + mbits.size(), v, std::chars_format::fixed);
    // A text that does not read goes to the check as it was typed, which refuses it by name.
    limits.minSpeed = !mbits.empty() && ec == std::errc() && end == mbits.data() + mbits.size() && v > 0 && v < 1e7
                          ? std::to_string(std::llround(v * 1e6))
                          : std::string(mbits);
  }
  return limits;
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
  if (!every.empty() && !ParseRepeatMinutes(every)) {
    keepForm(session, form);
    return FlashAndRedirect(ctx, w, session, "Failed: " + std::string(kRepeatRangeMessage), "/jobs/add");
  }
  // Thresholds belong to a schedule and are checked, like the repeat, before anything starts.
  const ScheduleLimits limits = formLimits(*type, form);
  const bool anyLimit = !TrimSpace(limits.maxRtt).empty() || !TrimSpace(limits.maxLoss).empty() ||
                        !TrimSpace(limits.minSpeed).empty();
  if (Result<Thresholds> checked = ParseThresholds(limits.maxRtt, limits.maxLoss, limits.minSpeed);
      !checked.ok() || (anyLimit && every.empty())) {
    keepForm(session, form);
    const std::string why = !checked.ok() ? checked.message() : "thresholds apply to repeated tests: set Repeat every";
    return FlashAndRedirect(ctx, w, session, "Failed: " + why, "/jobs/add");
  }
  // How many results in a row must agree before the schedule's path changes state.
  const std::optional<std::int64_t> alertAfter = AlertAfterOf(form.Get("alertAfter"));
  if (!every.empty() && !alertAfter) {
    keepForm(session, form);
    return FlashAndRedirect(ctx, w, session, "Failed: " + std::string(kAlertAfterRangeMessage), "/jobs/add");
  }
  Result<ValidTest> test = ValidateTest(request, agents);
  std::optional<Schedule> repeat;
  if (!every.empty() && test.ok()) {
    const JobTime now = ToJobTime(ctx.Now());
    Result<Schedule> made = ScheduleFor(*test, every, now, limits);
    // This request's run is the schedule's first: the next falls a period later.
    if (made.ok() && Decide(*made, agents, now).run) {
      made->AlertAfter = *alertAfter;
      repeat = std::move(*made);
    }
  }
  // Joined, not formatted: a user name may hold a NUL byte, which would end a "%s" early.
  Log(std::string(*type == TestType::kPing ? "Ping" : *type == TestType::kConnect ? "Connect" : "Speed") +
      " test initiated by " + request.actingUser);
  if (*type == TestType::kSpeed) {
    if (std::string note = SpeedLengthOf(request.duration).note; !note.empty()) AddFlash(session, note);
  }
  std::string message;
  auto watch = std::make_shared<DispatchWatch>();
  // The schedule is kept before its first run starts, so that the run is recorded as the
  // schedule's and judged by its thresholds.
  std::optional<Result<std::string>> added;
  if (test.ok() && repeat) {
    added = ctx.schedules.Add(*repeat);
    if (added->ok()) test->schedule = **added;
  }
  if (!test.ok()) {
    // A refusal starts nothing: an error, and the form as it was entered.
    message = "Failed: " + test.message();
    keepForm(session, form);
  } else if (Result<SpeedTestStruct> started = StartTest(ctx, *test, watch); !started.ok()) {
    message = "Failed: " + started.message();
  } else {
    // A test its agent did not take is said so; one still running is reported as added.
    const std::optional<DispatchOutcome> outcome = watch->Wait(kStartReportWait);
    const std::string unstarted = outcome ? StartFailureMessage(*outcome) : "";
    message = unstarted.empty() ? "Successfully added job" : unstarted;
    if (added && added->ok()) {
      const std::string every = "repeated every " + std::to_string(repeat->EveryMinutes) + " minutes";
      RecordChange(ctx, r, "schedule.add", **added, every);
      if (unstarted.empty()) {
        message += ", " + every;
      } else {
        AddFlash(session, message);
        message = "Schedule added, " + every;
      }
    } else if (added) {
      // The test runs once; the repeat it asked for is not kept, and the page says so.
      AddFlash(session, message);
      message = "Failed: the repeat was not kept: " + added->message();
    }
  }
  FlashAndRedirect(ctx, w, session, message, "/jobs/add");
}

}  // namespace

std::vector<std::size_t> PageNumbers(std::size_t current, std::size_t pages) {
  std::vector<std::size_t> out;
  for (std::size_t n = 1; n <= pages; ++n) {
    const bool shown = n == 1 || n == pages || (n + 2 >= current && n <= current + 2);
    if (shown) out.push_back(n);
    else if (out.back() != 0) out.push_back(0);
  }
  return out;
}

void listJobs(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadPageOrAbort(w, Page::JobList);
  if (!set.ok()) return;
  JobListPagedata data;
  data.Pageinfo = InitialPageInfo(Page::JobList);
  if (!RequireLoggedIn(w, session)) return;
  FillFromSession(data.Pageinfo, session);
  // The keys come from the folder walk, in its order; only the page's own files are read.
  std::vector<std::string> keys;
  ctx.store.List([&](const std::string& key) {
    keys.push_back(key);
    return true;
  });
  const std::size_t pages = std::max<std::size_t>(1, (keys.size() + kJobListPageSize - 1) / kJobListPageSize);
  const std::size_t page = std::min(pageOf(r), pages);
  const std::size_t first = (page - 1) * kJobListPageSize;
  const std::size_t last = std::min(keys.size(), first + kJobListPageSize);
  const std::vector<Agent> agents = ctx.config.Agents();
  for (std::size_t i = first; i < last; ++i) {
    StoredJob stored = ReadJob(ctx.store, keys[i]);
    if (!stored.report.ok) Log("json is invalid");
    data.Rows.push_back(JobRowOf(std::move(stored.job), agents));
  }
  data.Total = std::to_string(keys.size());
  data.First = std::to_string(keys.empty() ? 0 : first + 1);
  data.Last = std::to_string(last);
  auto link = [](std::size_t n) { return "/jobs?page=" + std::to_string(n); };
  if (pages > 1) {
    for (std::size_t n : PageNumbers(page, pages)) {
      if (n == 0) data.Pages.push_back({"…", "", false});
      else data.Pages.push_back({std::to_string(n), n == page ? "" : link(n), n == page});
    }
    if (page > 1) data.Previous = link(page - 1);
    if (page < pages) data.Next = link(page + 1);
  }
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
  data.Entered = takeForm(session);
  data.Agents = ctx.config.Agents();
  for (Agent& a : data.Agents) a.AuthToken.clear();
  SaveSession(ctx, w, session);
  RenderPage(w, *set, data);
}

void JobDeleteGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.vars["id"];
  Log("Deleting Job " + id + " requested by " + actingUser(r));
  // A missing or refused job changes nothing and leaves no audit entry.
  if (ctx.store.Erase(KeyFromJobID(id)).ok()) RecordChange(ctx, r, "job.delete", id);
  w.header().set("Location", "/jobs");
  w.writeHeader(302);
}

}  // namespace pv::server
