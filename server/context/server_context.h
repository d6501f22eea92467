// The server's context: everything the server keeps while it runs, built once at start (in
// main, or by a test for itself) and handed by reference to the routes, the dispatch and the
// job timer. Nothing in the server keeps state of its own outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "server/config/alert_settings.h"
#include "server/config/server_config.h"
#include "server/context/alert_book.h"
#include "common/http/http.h"
#include "server/context/agent_status.h"
#include "server/context/api_tokens.h"
#include "server/context/audit_log.h"
#include "server/context/dispatcher.h"
#include "server/context/job_timer.h"
#include "server/context/session_table.h"
#include "server/context/password_checks.h"
#include "server/jobs/job_index.h"
#include "server/jobs/job_rollups.h"
#include "server/jobs/rollup_store.h"
#include "server/jobs/job_store.h"
#include "server/jobs/schedules.h"
#include "server/jobs/speed_tests.h"
#include "server/remote/remote_writer.h"

namespace pv::server {

// What a context is built from; every field has the program's default.
struct ContextSettings {
  std::filesystem::path jobsFolder = "jobs";  // relative: from the working folder
  std::filesystem::path rollupsFolder = "rollups";  // the roll-up tiers, likewise
  std::size_t dispatchWorkers = kDefaultDispatchWorkers;
  std::chrono::steady_clock::duration tickInterval = kJobTimerInterval;
  SessionLimits sessionLimits;  // idle 30 min, absolute 12 h, 10,000 sessions
  PasswordCheckSettings passwordChecks;
};

// The job keys whose poll is queued or running, so that a tick never queues a job twice.
// Thread-safe.
class PollsInFlight {
 public:
  bool Claim(const std::string& key);  // false when the key is already in flight
  void Release(const std::string& key);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;  // guarded by mu_
};

struct ServerContext {
  explicit ServerContext(ContextSettings s = {});
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ~ServerContext();  // Shutdown()

  // Stops the job timer, then the dispatcher: queued calls are dropped, and the calls to agents
  // in flight are abandoned (`stopping`) and waited for; then the remote-write sender (its queue
  // stays on disk). Idempotent; the stores stay readable.
  void Shutdown();

  // The current time of the server's records (job times, schedules); tests set their own.
  std::chrono::system_clock::time_point Now() const { return now(); }

  const ContextSettings settings;
  ConfigStore config;         // the live config.json and its lock
  KVStore store;              // the job files under settings.jobsFolder
  JobIndex index;             // follows `store` once attached (AttachIndex)
  IndexLimits indexLimits;    // what the index holds; set at start, before AttachIndex (its clock is now)
  RollupStore rollups;        // the roll-up tiers, once opened (OpenRollups); every final result
  RetentionSettings retention;  // how long job files and tiers are kept; set at start
  std::optional<JobTime> lastRetention;  // the last retention pass; the job timer's thread only
  SpeedTestList speedTests;   // speed requests, readable by reference for two minutes
  ScheduleStore schedules;    // schedules.json
  Dispatcher dispatcher;      // every call to an agent that a test or a poll makes
  PollsInFlight polls;
  SessionTable sessions;      // the logged-in sessions; in memory only, so a restart ends them
  PendingSince pendingSince;         // when each job first awaited its result
  AgentTokenVerdicts tokenVerdicts;  // whether each agent took its token at the last call
  PasswordChecks passwordChecks;  // the bound and back-off of password checks
  TokenUse tokenUse;          // last uses of API tokens not yet written to config.json
  AuditLog audit;             // every change, with who made it (audit.jsonl)
  std::atomic<bool> stopping{false};  // set by Shutdown; every call to an agent watches it
  JobTimer timer;             // started by StartJobTimer (server/dispatch/job_dispatch.h)
  RemoteWriter remoteWrite;   // every final result, to a remote-write endpoint; off unless started
  AlertSettingsStore alertSettings{"alerts.json"};  // where alerts go: alerts.json
  AlertBook alerts;           // the paths' states and the alerts awaiting delivery (in memory)
  // Keys, set at start before serving and read-only afterwards.
  std::string cryptKey;     // seals agents' tokens and the server token
  std::string sessionKey;   // signs session cookies
  std::string serverToken;  // the server's bearer token in clear; empty when there is none
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Builds the index and the alert book's states from the store and lets both follow every
  // later change. Once, before serving.
  void AttachIndex();
};

// Records a change made by the caller of `r` (as access control noted it) in ctx.audit, at
// ctx.now(). Thread-safe.
void RecordChange(ServerContext& ctx, const http::Request& r, std::string action, std::string target,
                  std::string detail = "");

// ctx.now() in seconds since 1970.
std::int64_t NowSeconds(const ServerContext& ctx);

// The job time of `t` (microseconds), the unit schedules are kept in.
JobTime ToJobTime(std::chrono::system_clock::time_point t);

}  // namespace pv::server
