// The job pages.
#include "server/job_pages.h"

#include <algorithm>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "server/forms.h"
#include "server/job_dispatch.h"
#include "server/job_files.h"
#include "server/page_steps.h"
#include "server/schedules.h"
#include "server/speed_tests.h"

namespace pv::server {
namespace {

// Limits both the single test and the duration stored in a repeating schedule, so the two stay
// alike.
constexpr std::int64_t kMaxSpeedSeconds = 30;

// Taken from the Basic credentials of the request, not from the session, and used here only in log
// lines.
std::string actingUser(const http::Request& r) { return http::BasicAuth(r).username; }

// The speed branch's message and test length for the form's "duration".
std::int64_t speedSeconds(const std::string& text, Session& session) {
  // Messages are queued on the session here, before the agents are looked up, so a duration
  // message comes ahead of the test's own result.
  std::optional<std::int64_t> seconds = ParseDecimalInt(text);
  if (!seconds) {
    AddFlash(session, "Invalid duration, used 1 second default");
    return 1;
  }
  if (*seconds > kMaxSpeedSeconds) {
    AddFlash(session, "Maximum duration exceeded");
    return kMaxSpeedSeconds;
  }
  return *seconds;
}

// Ping and connect: the message to queue after starting the test, or refusing it.
std::string startReachability(const Form& form, const std::optional<std::string>& port) {
  const bool toAgent = form.Get("destchk") == "agent";
  // Holds an agent ID or a host name at first. After the look-up an agent ID is replaced by that
  // agent's FQDN, so the start calls below get a host in both cases.
  std::string destination = toAgent ? form.Get("DestinationAgent") : form.Get("DestinationCustom");
  // A custom host passes an empty ID, which makes FindAgents look up the source alone.
  AgentPair agents = FindAgents(form.Get("Source"), toAgent ? destination : std::string());
  if (!agents.source || (toAgent && !agents.destination)) return "Invalid Source or Destination";
  if (toAgent) destination = agents.destination->FQDN;
  if (port)
    StartTestConnect(*agents.source, destination, *port);
  else
    StartTestPing(*agents.source, destination);
  // postNewJob compares its message with this exact text to decide whether to save a repeating
  // schedule. Change the wording in all places together, or repeats are silently not saved.
  return "Successfully added job";
}

void postNewJob(http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(r);
  bool tooLarge = false;
  Result<Form> read = ReadForm(r, &tooLarge);
  if (tooLarge) {
    http::Error(w, "request body too large", 413);
    return;
  }
  // With empty fields the test type matches no branch below, so an unreadable form ends like an
  // unknown type: status 200 and an empty body.
  Form form = read.ok() ? std::move(*read) : Form{};  // an unreadable form has empty fields
  const std::string type = form.Get("testType");
  std::string message;
  // "Repeat every N minutes": checked before anything starts; this request's run is the first.
  std::optional<Schedule> repeat;
  if (const std::string every = form.Get("repeat"); !every.empty()) {
    // A speed test runs between two agents, so its schedule takes the agent field whatever
    // "destchk" says.
    const bool toAgent = form.Get("destchk") == "agent" || type == "speed";
    // One time serves both MakeSchedule and Decide, so the schedule is judged at the moment it was
    // made.
    const JobTime now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    Result<Schedule> made =
        MakeSchedule(type, form.Get("Source"), toAgent ? form.Get("DestinationAgent") : std::string(),
                     toAgent ? std::string() : form.Get("DestinationCustom"), form.Get("port"), form.Get("duration"),
                     every, now);
    if (!made.ok()) {
      FlashAndRedirect(w, session, "Failed: " + made.message(), "/jobs/add");
      return;
    }
    Decision first = Decide(*made, ReadConfig([](const Configuration& c) {
      return c.Agents.value_or(std::vector<Agent>{});
    }), now);
    // If Decide would not run the schedule now, `repeat` stays empty: the test below is still
    // tried once and answers with its own message.
    if (first.run) repeat = std::move(*made);
  }
  if (type == "speed") {
    Logf("Speed test initiated by %s", actingUser(r).c_str());
    std::int64_t seconds = speedSeconds(form.Get("duration"), session);
    // Unless "destchk" is "agent", the destination ID is empty, no destination is found and the
    // speed test is refused.
    AgentPair agents = FindAgents(form.Get("Source"),
                                  form.Get("destchk") == "agent" ? form.Get("DestinationAgent") : std::string());
    if (!agents.source || !agents.destination) {
      message = "Invalid Source or Destination";
    } else {
      SpeedTestStruct test;
      test.SourceAgent = *agents.source;
      test.FetchingAgent = *agents.destination;
      test.State = "pending";
      test.Duration = std::to_string(seconds);
      // The request goes into the list first and the task gets only its entry number, with which
      // TestSpeed reads the request back.
      StartTestSpeed(AddSpeedTest(std::move(test)));
      message = "Successfully added job";
    }
  } else if (type == "connect") {
    Logf("Connect test initiated by %s", actingUser(r).c_str());
    std::optional<std::int64_t> port = ParseDecimalInt(form.Get("port"));
    message = port ? startReachability(form, std::to_string(*port)) : "Invalid port";
  } else if (type == "ping") {
    Logf("Ping test initiated by %s", actingUser(r).c_str());
    message = startReachability(form, std::nullopt);
  } else {
    w.writeHeader(200);
    return;
  }
  // The schedule is saved only once the first test has been started, so a refused request leaves
  // no repeat behind.
  if (repeat && message == "Successfully added job") {
    // The schedule may still hold the text as typed, so it is brought into 1 to 30 here: "45" is
    // stored as "30", and "abc" and "-5" as "1".
    if (repeat->Type == "speed") repeat->Duration = std::to_string(std::clamp<std::int64_t>(
                                     ParseDecimalInt(repeat->Duration).value_or(1), 1, kMaxSpeedSeconds));
    // A connect test gets this far only if its port parsed above, so there is a number to read.
    // Writing it out again stores "+0443" as "443".
    if (repeat->Type == "connect") repeat->Port = std::to_string(*ParseDecimalInt(repeat->Port));
    AddSchedule(*repeat);
    message += ", repeated every " + std::to_string(repeat->EveryMinutes) + " minutes";
  }
  FlashAndRedirect(w, session, message, "/jobs/add");
}

}  // namespace

AgentPair FindAgents(const std::string& sourceID, const std::string& destinationID) {
  return ReadConfig([&](const Configuration& c) {
    AgentPair found;
    if (!c.Agents) return found;
    for (const Agent& a : *c.Agents) {
      if (a.ID == sourceID) found.source = a;
      // Both tests run for each agent, so one agent can fill both roles. The check for an empty ID
      // keeps an agent without an ID from being taken as the destination when none was asked for.
      if (!destinationID.empty() && a.ID == destinationID) found.destination = a;
    }
    return found;
  });
}

void listJobs(http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(r);
  auto set = LoadPageOrAbort(w, Page::JobList);
  if (!set.ok()) return;
  JobListPagedata data{InitialPageInfo(Page::JobList), {}};
  if (!RequireLoggedIn(w, session)) return;
  FillFromSession(data.Pageinfo, session);
  ForEachJob(kvstore, [&](StoredJob& stored) {
    // A file that does not parse is logged but still gets a row, unlike in ProcessPendingJobs,
    // which skips it.
    if (!stored.report.ok) Log("json is invalid");
    data.Rows.push_back(std::move(stored.job));
    return true;
  });
  RenderPage(w, *set, data);
}

void newJobUI(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    postNewJob(w, r);
    return;
  }
  Session session = GetSession(r);
  auto set = LoadPageOrAbort(w, Page::NewJob);
  if (!set.ok()) return;
  NewJobPagedata data;
  data.Pageinfo = InitialPageInfo(Page::NewJob);
  if (!RequireLoggedIn(w, session)) return;
  TakeFlash(session, data.Pageinfo);
  FillFromSession(data.Pageinfo, session);
  data.Agents = ReadConfig([](const Configuration& c) { return c.Agents.value_or(std::vector<Agent>{}); });
  // Clears the tokens in the page's own copy, before the data is rendered; the configuration keeps
  // them.
  for (Agent& a : data.Agents) a.AuthToken.clear();
  // Must come before RenderPage: the session travels in a cookie, and headers have to be set
  // before the body is sent. Without this save the message taken by TakeFlash would show again on
  // the next page.
  SaveSession(w, session);
  RenderPage(w, *set, data);
}

void JobDeleteGet(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.vars["id"];
  Logf("Deleting Job %s requested by %s", id.c_str(), actingUser(r).c_str());
  (void)kvstore.Erase(KeyFromJobID(id));  // a missing or refused job changes nothing
  w.header().set("Location", "/jobs");
  w.writeHeader(302);
}

}  // namespace pv::server
