// pathvane: the server. Reads and migrates its configuration, sets up sessions, builds its
// router with the built-in files, makes its certificate when it has none, starts the job timer
// and serves HTTPS until the process ends.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "common/secrets/certs.h"
#include "common/secrets/deployment_settings.h"
#include "common/secrets/stale_saves.h"
#include "common/platform/executable_folder.h"
#include "common/platform/process_limits.h"
#include "common/base/flags.h"
#include "common/http/https_server.h"
#include "common/platform/local_addresses.h"
#include "common/base/process_log.h"
#include "server/access_control.h"
#include "server/agent_client.h"
#include "server/builtin_files.h"
#include "server/job_dispatch.h"
#include "server/job_index.h"
#include "server/job_store.h"
#include "server/job_timer.h"
#include "server/page_render.h"
#include "server/routers.h"
#include "server/schedules.h"
#include "server/server_config.h"
#include "server/sessions.h"
#include "server/speed_tests.h"

using namespace pv;
using namespace pv::server;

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
  RemoveStaleSaves(folder);
  // Repeated jobs live in schedules.json beside it, read by the same rules.
  if (Status s = LoadSchedules(folder.string() + "/schedules.json"); !s.ok()) Fatal(s.message());

  auto secrets = LoadDeploymentSettings(folder.empty() ? "/" : folder,
                                        {kCryptKeySetting, kSessionKeySetting, kAdminPasswordSetting});
  if (!secrets.ok()) Fatal(secrets.message());
  const std::string cryptKey = secrets->at(kCryptKeySetting.key);

  // Module initialisation. The job store over "./jobs" is set up with its module and touches
  // no file until the first write.
  RegisterBuiltinArchives();
  InitSessionStore(secrets->at(kSessionKeySetting.key));
  RegisterTemplateModifiers();
  ResetSpeedTests();

  Configuration config = DefaultConfiguration(secrets->at(kAdminPasswordSetting.key));
  ConfigFileState fileState = ApplyConfigText(*configText, config);
  bool changed = MigrateSecrets(config, cryptKey);
  InstallConfig(config, configFile, fileState);
  if (changed) saveConfig();

  Init(config, cryptKey);
  SetCryptKey(cryptKey);

  std::int64_t portOption = kDefaultPort;
  bool showToken = false;
  FlagSet flags("pathvane");
  flags.Int("port", kDefaultPort, kPortUsage, &portOption);
  flags.Bool("show-token", "Print the server's bearer token in clear and exit", &showToken);
  flags.Parse(argc, argv);
  if (showToken) {
    std::printf("%s\n", PVServerTokenClear.c_str());
    return 0;
  }

  auto archive = OpenArchive("default");
  if (!archive.ok()) Fatal(archive.message());
  auto router = NewRouter(**archive);

  if (!certs::Check("cert.pem", "key.pem").ok() &&
      !certs::Generate("cert.pem", "key.pem", CertificateHostList()).ok()) {
    Fatal("Error: Couldn't create https certs.");
  }

  // The result views read the index of the job files; it follows the store from here on.
  jobIndex.Attach(kvstore);

  // Each tick first starts the scheduled tests that are due, through the same dispatch as the
  // new-job form, then polls the pending speed tests.
  StartJobTimer([] {
    RunDueSchedules(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
                    StartScheduledTest);
    return ProcessPendingJobs();
  });

  ServerSettings settings;
  settings.port = PortFromFlag(portOption);
  Status served = ListenAndServe(settings, router->AsHandler());
  Fatal("ListenAndServe: " + served.message());
}
