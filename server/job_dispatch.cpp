// Dispatch tasks and the job processor.
#include "server/job_dispatch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/process_log.h"
#include "common/base/uuid.h"
#include "server/agent_client.h"
#include "server/job_files.h"
#include "server/job_results.h"
#include "server/speed_tests.h"

namespace pv::server {
namespace {

// Decodes an agent's answer into `out`; false, after logging why, when it is not JSON.
template <class T>
bool decodeAnswer(const std::string& body, T& out) {
  // Only a syntax error counts as failure. The rest of the report is not looked at, so true does
  // not prove that the answer held every field of `out`.
  json::LenientReport report = json::DecodeLenient(body, out);
  if (report.syntaxError) {
    Log("Unable to process body as json: " + report.error);
    return false;
  }
  return true;
}

// A failed write is logged and not returned, so a task cannot tell whether its job was stored.
void storeJob(const std::string& key, const JobInfo& job) {
  Status written = WriteJob(kvstore, key, job);
  if (!written.ok()) Logf("Could not write to kvstore: %s", written.message().c_str());
}

void testReachability(ReachabilityTest test, const Agent& agent, const std::string& destination,
                      const std::string& port) {
  // A token that cannot be read does not end the task: the failure is logged and the call goes out
  // with an empty bearer token. The speed path differs, as speedToken can stop it.
  Result<std::string> token = AgentClearToken(agent.AuthToken);
  if (!token.ok()) Log("Unable to Agent AuthToken:" + token.message());
  AgentCall call;
  call.method = "POST";
  if (test == ReachabilityTest::kPing) {
    call.path = "/rest/v1/ping";
    call.body = AgentCallBody({{"hostName", destination}});
  } else {
    call.path = "/rest/v1/connect";
    call.body = AgentCallBody({{"hostName", destination}, {"port", port}});
  }
  call.bearerToken = token.ok() ? *token : std::string();
  call.limit = kReachabilityCallLimit;
  client::Answer answer = CallAgent(agent, call);
  if (!answer.ok()) {
    Log("Cannot connect to source agent: " + answer.error);
    return;
  }
  PingActionStruct result;
  if (!decodeAnswer(answer.body, result)) return;
  // The reference is made here because the answer already holds the whole result and nobody polls
  // for it. A speed job uses the reference of its agent instead.
  const std::string key = agent.ID + "/" + NewUUID();
  storeJob(key, ReachabilityJob(test, key, agent, destination, result, std::chrono::system_clock::now()));
}

// The clear token for a speed call. A token that is not base64 prints `undecodable` and gives
// nullopt (the task ends); one that does not decrypt logs `undecryptable` and gives "".
std::optional<std::string> speedToken(const std::string& stored, const char* undecodable, const char* undecryptable) {
  Result<std::string> token = AgentClearToken(stored);
  if (token.ok()) return *token;
  if (token.error().kind == ErrorKind::kInvalid) {
    Trace(std::string(undecodable) + " " + token.message());
    return std::nullopt;
  }
  // The empty string is a value, not nullopt, so a caller that tests only the optional goes on and
  // calls the agent with an empty bearer token.
  Log(undecryptable + token.message());
  return std::string();
}

}  // namespace

void TestPing(Agent agent, std::string destination) {
  testReachability(ReachabilityTest::kPing, agent, destination, "");
}

void TestConnect(Agent agent, std::string destination, std::string port) {
  testReachability(ReachabilityTest::kConnect, agent, destination, port);
}

void TestSpeed(std::uint64_t entry) {
  // The optional holds its own copy of the request, which is why it can still be read after
  // RemoveSpeedTest below.
  std::optional<SpeedTestStruct> request = SpeedTestEntry(entry);
  if (!request) return;  // swept before the task ran
  auto fetchingToken = speedToken(request->FetchingAgent.AuthToken, "Unable to decode Agent AuthToken:",
                                  "Unable to decrypt Destination Agent AuthToken:");
  if (!fetchingToken) return;
  auto sendingToken = speedToken(request->SourceAgent.AuthToken, "Unable to decode Source Agent AuthToken:",
                                 "Unable to decrypt Agent AuthToken:");
  if (!sendingToken) return;

  const Agent& sender = request->SourceAgent;
  AgentCall call;
  call.method = "POST";
  call.path = "/rest/v1/speed";
  // The fetching agent gets the address of the sender's test data and the sender's token in the
  // body, while its own token authorises this call. Swapping the two tokens would present each
  // agent with the other's.
  call.body = AgentCallBody({{"hostName", "https://" + sender.FQDN + ":" + sender.Port +
                                              "/rest/v1/testdata?seconds=" + request->Duration},
                             {"AuthToken", *sendingToken}});
  call.bearerToken = *fetchingToken;
  call.limit = kSpeedCallLimit;
  client::Answer answer = CallAgent(request->FetchingAgent, call);
  if (!answer.ok()) {
    Log("Cannot connect to source agent: " + answer.error);
    return;
  }
  SpeedTestStruct accepted;
  if (!decodeAnswer(answer.body, accepted)) return;
  // Reached only after the agent has answered with JSON; the returns above leave the entry in the
  // list.
  RemoveSpeedTest(entry);
  // GetJobResult later takes both parts out of the job ID: the agent to poll and the reference to
  // ask for. So the key needs the fetching agent's ID and the uuid from that agent's answer, not a
  // new one.
  const std::string key = request->FetchingAgent.ID + "/" + accepted.uuid;
  storeJob(key, PendingSpeedJob(key, *request));
}

namespace {
// Dispatch tasks still running: nobody waits for them while serving, but a test must not end its
// process (and destroy the state they use) while one is still on its way.
std::mutex tasksMutex;
std::condition_variable tasksDone;
// Read and changed only with tasksMutex held.
int tasksRunning = 0;

// The arguments are taken by value and copied into the thread's closure, so a task never refers to
// strings or agents of a caller that has already returned. `fn` must let no exception out, since
// one leaving a thread ends the process.
template <class Fn, class... Args>
void startTask(Fn fn, Args... args) {
  {
    // Counted on the caller's thread before the new one exists. If the task counted itself,
    // WaitForDispatchTasks called right after a start could still see 0 and return too early.
    std::lock_guard lock(tasksMutex);
    ++tasksRunning;
  }
  std::thread([fn, args...] {
    fn(args...);
    std::lock_guard lock(tasksMutex);
    // Notified with the mutex still held, so a waiter cannot return from its wait until notify_all
    // is done.
    if (--tasksRunning == 0) tasksDone.notify_all();
  }).detach();
}
}  // namespace

void StartTestPing(const Agent& agent, const std::string& destination) { startTask(TestPing, agent, destination); }

void StartTestConnect(const Agent& agent, const std::string& destination, const std::string& port) {
  startTask(TestConnect, agent, destination, port);
}

void StartTestSpeed(std::uint64_t entry) { startTask(TestSpeed, entry); }

void WaitForDispatchTasks() {
  std::unique_lock lock(tasksMutex);
  tasksDone.wait(lock, [] { return tasksRunning == 0; });
}

void GetJobResult(KVStore& store, JobInfo job) {
  // The job ID is cut at its first two underscores: "7_ab12_x" gives agent "7" and reference
  // "ab12", and "7_ab12" gives the same because a missing second underscore takes the rest. An ID
  // without any underscore is left alone, neither polled nor written.
  const std::size_t first = job.ID.find('_');
  if (first == std::string::npos) return;
  const std::string agentID = job.ID.substr(0, first);
  const std::size_t second = job.ID.find('_', first + 1);
  const std::string reference = job.ID.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                     : second - first - 1);
  // The agent is copied out, so the configuration is not held during the network call below. The
  // loop has no break, so the last agent with the ID wins, as in FindAgents.
  Agent agent = ReadConfig([&](const Configuration& c) {
    Agent found;
    if (c.Agents)
      for (const Agent& a : *c.Agents)
        if (a.ID == agentID) found = a;
    return found;
  });
  auto token = speedToken(agent.AuthToken, "Unable to decode Agent AuthToken:", "Unable to decrypt Agent AuthToken:");
  if (!token) return;

  const std::string key = KeyFromJobID(job.ID);
  // Captures `job` by reference and writes what it holds at the time of the call, so fields must
  // be set before calling it. A job deleted during the poll is not an error and is not brought
  // back.
  auto update = [&] {
    Result<bool> written = UpdateJob(store, key, job);
    if (!written.ok()) Logf("Could not write to kvstore: %s", written.message().c_str());
  };
  AgentCall call;
  call.path = "/rest/v1/speed/" + reference;
  call.bearerToken = *token;
  call.limit = kSpeedResultCallLimit;
  client::Answer answer = CallAgent(agent, call);
  if (!answer.ok()) {
    // Only Status changes. State stays as it was, so ProcessPendingJobs picks the job up again on
    // its next run.
    job.Status = "failed";
    update();
    return;
  }
  // Trailing line breaks are dropped for the log line only; decoding below uses the full body.
  std::string_view shown = answer.body;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
  Log("DEBUG: SpeedTest Body: " + WithoutAuthToken(shown));
  SpeedTestStruct result;
  // A body that does not decode is no early return here: ApplyPollAnswer is told of it and decides
  // whether the job is written.
  const bool decoded = decodeAnswer(answer.body, result);
  if (ApplyPollAnswer(job, result, decoded, std::chrono::system_clock::now()) == PollOutcome::kWrite) update();
}

Status ProcessPendingJobs(KVStore& store) {
  ForEachJob(store, [&](StoredJob& stored) {
    if (!stored.report.ok) {  // skipped, so that one bad file holds up no other job
      Log("json is invalid");
      return true;
    }
    // The polls run one after another within the walk, each limited to 10 seconds, so three silent
    // agents can hold it for up to 30 seconds.
    if (stored.job.State == "pending" || stored.job.State.empty()) GetJobResult(store, stored.job);
    return true;
  });
  return Status::Ok();
}

}  // namespace pv::server
