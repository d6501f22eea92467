// pathvane: the server. Reads and migrates its configuration, sets up sessions, builds its
// router with the built-in files, makes its certificate when it has none, starts the job timer
// and serves HTTPS until the process ends.
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "common/secrets/certs.h"
#include "common/secrets/deployment_settings.h"
#include "common/platform/executable_folder.h"
#include "common/base/flags.h"
#include "common/http/https_server.h"
#include "common/platform/local_addresses.h"
#include "common/base/process_log.h"
#include "server/access_control.h"
#include "server/builtin_files.h"
#include "server/job_timer.h"
#include "server/page_render.h"
#include "server/routers.h"
#include "server/server_config.h"
#include "server/sessions.h"

using namespace pv;
using namespace pv::server;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe or socket is an error value, not a death

  auto folderFound = ExecutableFolder();
  const std::filesystem::path folder = folderFound.ok() ? *folderFound : std::filesystem::path();
  // A config.json that exists but cannot be read stops start-up before anything is written,
  // secrets.json included.
  const std::filesystem::path configFile = folder.string() + "/config.json";
  auto configText = ReadConfigText(configFile);
  if (!configText.ok()) Fatal(configText.message());

  auto secrets = LoadDeploymentSettings(folder.empty() ? "/" : folder,
                                        {kCryptKeySetting, kSessionKeySetting, kAdminPasswordSetting});
  if (!secrets.ok()) Fatal(secrets.message());
  const std::string cryptKey = secrets->at(kCryptKeySetting.key);

  // Module initialisation. The job store over "./jobs" and the speed test list come with the
  // job modules.
  RegisterBuiltinArchives();
  InitSessionStore(secrets->at(kSessionKeySetting.key));
  RegisterTemplateModifiers();

  Configuration config = DefaultConfiguration(secrets->at(kAdminPasswordSetting.key));
  ConfigFileState fileState = ApplyConfigText(*configText, config);
  bool changed = MigrateSecrets(config, cryptKey);
  InstallConfig(config, configFile, fileState);
  if (changed) saveConfig();

  Init(config, cryptKey);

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

  // The job processor arrives with the job modules; until then a tick has no jobs to process.
  StartJobTimer([] { return Status::Ok(); });

  ServerSettings settings;
  settings.port = PortFromFlag(portOption);
  Status served = ListenAndServe(settings, router->AsHandler());
  Fatal("ListenAndServe: " + served.message());
}
