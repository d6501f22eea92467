// pathvane: the server. Reads and migrates its configuration, builds its context, router and
// certificate, starts the job timer and serves HTTPS until SIGTERM or SIGINT, then stops in
// order: no new connections, the timer, then the calls to agents in flight.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "common/base/flags.h"
#include "common/base/process_log.h"
#include "common/http/connection_flags.h"
#include "common/http/https_server.h"
#include "common/platform/executable_folder.h"
#include "common/platform/local_addresses.h"
#include "common/platform/process_limits.h"
#include "common/secrets/basicauth.h"
#include "common/secrets/certs.h"
#include "common/secrets/deployment_settings.h"
#include "common/secrets/stale_saves.h"
#include "server/builtin_files.h"
#include "server/context/server_context.h"
#include "server/dispatch/retention.h"
#include "server/dispatch/alert_delivery.h"
#include "server/dispatch/schedule_runs.h"
#include "server/remote/remote_write_flags.h"
#include "server/routers.h"
#include "server/web/access_control.h"
#include "server/web/page_render.h"

using namespace pv;
using namespace pv::server;

namespace {

// Waits on its own thread for the signals that every other thread blocks: SIGUSR1 runs the job
// timer's tick at once; SIGTERM and SIGINT stop the listener, which ends main's wait.
void handleSignals(const sigset_t& set, ServerContext& ctx, HttpsServer& server) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      ctx.timer.RunNow();
      continue;
    }
    Logf("Stopping on signal %d", signal);
    server.Stop();
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe or socket is an error value, not a death
  // Each connection holds one descriptor and a thread; let the administrator's hard limit decide.
  RaiseOpenFileLimit();
  LimitAllocatorPools();

  auto folderFound = ExecutableFolder();
  const std::filesystem::path folder = folderFound.ok() ? *folderFound : std::filesystem::path();
  // A config.json that exists but cannot be read stops start-up before anything is written,
  // secrets.json included.
  const std::filesystem::path configFile = folder.string() + "/config.json";
  auto configText = ReadConfigText(configFile);
  if (!configText.ok()) Fatal(configText.message());
  RemoveStaleSaves(folder, {"schedules.json", "alerts.json", "audit.jsonl", "alerts-queue.json"});

  // The context holds everything the server keeps; the job store over "./jobs" touches no file
  // until the first write.
  auto ctx = std::make_unique<ServerContext>();
  for (const auto& p : RemoveStaleJobTemporaries(ctx->settings.jobsFolder))
    Log("Removed the temporary file of an interrupted save: " + p.string());
  // Repeated jobs live in schedules.json beside config.json, read by the same rules.
  if (Status s = ctx->schedules.Load(folder.string() + "/schedules.json"); !s.ok()) Fatal(s.message());
  // Where alerts go: alerts.json beside it, by the same rules.
  if (Status s = ctx->alertSettings.Load(folder.string() + "/alerts.json"); !s.ok()) Fatal(s.message());
  // Every change made through the server is kept in audit.jsonl beside config.json.
  if (Status s = ctx->audit.Load(folder.string() + "/audit.jsonl"); !s.ok()) Fatal(s.message());
  // Alerts not yet delivered when the server stopped are delivered now.
  if (Status s = ctx->alerts.KeepQueueIn(folder.string() + "/alerts-queue.json"); !s.ok()) Fatal(s.message());

  auto secrets = LoadDeploymentSettings(folder.empty() ? "/" : folder,
                                        {kCryptKeySetting, kSessionKeySetting, kAdminPasswordSetting});
  if (!secrets.ok()) Fatal(secrets.message());
  ctx->cryptKey = secrets->at(kCryptKeySetting.key);
  ctx->sessionKey = secrets->at(kSessionKeySetting.key);
  RegisterTemplateModifiers();

  Configuration config = DefaultConfiguration(secrets->at(kAdminPasswordSetting.key));
  ConfigFileState fileState = ApplyConfigText(*configText, config);
  bool changed = MigrateSecrets(config, ctx->cryptKey);
  SettleRoles(config);
  ctx->config.Install(config, configFile, fileState);
  if (changed) (void)ctx->config.Save();  // a failure is logged; the server runs on its settings in memory
  ctx->serverToken = OpenServerToken(config, ctx->cryptKey);

  std::int64_t portOption = kDefaultPort;
  std::int64_t workers = static_cast<std::int64_t>(kDefaultDispatchWorkers);
  bool showToken = false;
  ConnectionFlags connectionFlags;
  FlagSet flags("pathvane");
  flags.Int("port", kDefaultPort, kPortUsage, &portOption);
  flags.Int("workers", workers, "Calls to agents at the same time, 1 to 256", &workers);
  DefineConnectionFlags(flags, &connectionFlags);
  RetentionFlags retentionFlags;
  DefineRetentionFlags(flags, retentionFlags);
  std::int64_t indexHours = 48;
  std::int64_t indexJobs = static_cast<std::int64_t>(kDefaultIndexJobs);
  flags.Int("index-hours", indexHours, "Hours of final jobs the in-memory index holds, 1 to 8760", &indexHours);
  flags.Int("index-jobs", indexJobs, "Final jobs the in-memory index holds at most, 1000 to 100000000", &indexJobs);
  flags.Bool("show-token", "Print the server's bearer token in clear and exit", &showToken);
  RemoteWriteFlags remoteWriteFlags;
  DefineRemoteWriteFlags(flags, &remoteWriteFlags);
  flags.Parse(argc, argv);
  // The remote-write queue lives beside jobs/ in the working folder.
  auto remoteWrite = RemoteWriteSettingsFrom(remoteWriteFlags, "remote-write");
  if (!remoteWrite.ok()) {
    Log(remoteWrite.message());
    return 2;
  }
  if (showToken) {
    std::printf("%s\n", ctx->serverToken.c_str());
    return 0;
  }
  // Unknown user names are compared with this hash, at the cost of the stored ones, so that they
  // take as long as known names; made beside the rest of start-up (about a second of bcrypt).
  auto dummyHash = std::async(std::launch::async, [] { return HashPassword(GenerateSecureToken(24)); });

  if (workers < 1 || workers > static_cast<std::int64_t>(kMaxDispatchWorkers)) {
    Logf("Ignoring -workers %lld: it must be from 1 to %zu; using %zu", static_cast<long long>(workers),
         kMaxDispatchWorkers, kDefaultDispatchWorkers);
    workers = static_cast<std::int64_t>(kDefaultDispatchWorkers);
  }
  ctx->dispatcher.SetWorkers(static_cast<std::size_t>(workers));
  ctx->retention = RetentionFromFlags(retentionFlags);
  if (indexHours < 1 || indexHours > 8760) {
    Logf("Ignoring -index-hours %lld: it must be from 1 to 8760; using 48", static_cast<long long>(indexHours));
    indexHours = 48;
  }
  if (indexJobs < 1000 || indexJobs > 100000000) {
    Logf("Ignoring -index-jobs %lld: it must be from 1000 to 100000000; using %zu", static_cast<long long>(indexJobs),
         kDefaultIndexJobs);
    indexJobs = static_cast<std::int64_t>(kDefaultIndexJobs);
  }
  ctx->indexLimits.window = std::chrono::hours(indexHours);
  ctx->indexLimits.maxJobs = static_cast<std::size_t>(indexJobs);

  auto archive = OpenArchive("default");
  if (!archive.ok()) Fatal(archive.message());
  auto router = NewRouter(*ctx, **archive);

  if (!certs::Check("cert.pem", "key.pem").ok() &&
      !certs::Generate("cert.pem", "key.pem", CertificateHostList()).ok()) {
    Fatal("Error: Couldn't create https certs.");
  }

  auto dummy = dummyHash.get();
  if (!dummy.ok()) Fatal("Unable to prepare password checks: " + dummy.message());
  ctx->passwordChecks.dummyHash = std::move(*dummy);

  // The result views read the index of the job files; it follows the store from here on.
  ctx->AttachIndex();
  // Every final result also reaches the roll-up tiers, which keep the history past the job files.
  Result<RollupOpening> rollups = OpenRollups(*ctx);
  if (!rollups.ok()) Fatal("Unable to open the roll-ups: " + rollups.message());
  if (rollups->cutFiles)
    Logf("Roll-ups: %zu files cut back to their last whole record", rollups->cutFiles);

  // Every thread started from here on blocks the signals the signal thread waits for.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Every final result stored from here on is queued for the endpoint, before any test runs.
  if (!remoteWrite->url.empty()) {
    if (Status s = ctx->remoteWrite.Start(*remoteWrite); !s.ok()) Fatal(s.message());
  }

  // A path's change of state is told at once; the timer's ticks resend and retry.
  DeliverAlertsOnChange(*ctx);
  // The states rebuilt from the job files are shown from the start; the first tick tells them.
  ctx->alerts.Tick(ctx->schedules.Snapshot(), ctx->alertSettings.Snapshot(), ToJobTime(ctx->Now()));
  // Each tick first starts the scheduled tests that are due, through the same start as the
  // new-job form, then polls the pending speed tests, then moves the alerts.
  StartJobTimer(*ctx);

  ServerSettings settings;
  settings.port = PortFromFlag(portOption);
  ApplyConnectionFlags(connectionFlags, settings);
  auto server = HttpsServer::Start(settings, router->AsHandler());
  if (!server.ok()) Fatal("ListenAndServe: " + server.message());
  std::thread signalThread(handleSignals, std::cref(signals), std::ref(*ctx), std::ref(**server));
  Status served = (*server)->Wait();
  if (!served.ok()) Fatal("ListenAndServe: " + served.message());
  signalThread.join();
  ctx->Shutdown();
  FlushTokenUse(ctx->tokenUse, ctx->config, NowSeconds(*ctx), true);  // the last uses seen
  Log("Stopped");
  return 0;
}
