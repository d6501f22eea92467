// pathvane-agent: reads its configuration, brings its secrets into their stored forms, makes its
// certificate when it has none, and serves its REST API over HTTPS until the process ends.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent_config.h"
#include "agent/routers.h"
#include "agent/speed_tests.h"
#include "common/secrets/certs.h"
#include "common/secrets/deployment_settings.h"
#include "common/secrets/stale_saves.h"
#include "common/platform/executable_folder.h"
#include "common/platform/process_limits.h"
#include "common/base/flags.h"
#include "common/http/https_server.h"
#include "common/platform/local_addresses.h"
#include "common/platform/process_start.h"
#include "common/base/process_log.h"

using namespace pv;

int main(int argc, char** argv) {
  std::vector<std::string> args = StartProcess(argc, argv);
  std::vector<char*> argPointers;
  for (std::string& a : args) argPointers.push_back(a.data());
  // Each connection holds one descriptor and a thread; let the administrator's hard limit decide.
  RaiseOpenFileLimit();
  LimitAllocatorPools();

  // The command line is checked before anything is read or written.
  std::int64_t portOption = 443;
  FlagSet flags("pathvane-agent");
  flags.Int("port", 443, "TCP Listening Port (1-65535) - Default 443", &portOption);
  flags.Parse(static_cast<int>(argPointers.size()), argPointers.data());

  auto folder = ExecutableFolder();
  if (!folder.ok()) Fatal("Unable to find the folder of the executable:" + folder.message());
  const std::filesystem::path configFile = *folder / "config.json";
  // A config.json that exists but cannot be read stops start-up before anything is written,
  // secrets.json included.
  auto configText = agent::ReadConfigText(configFile);
  if (!configText.ok()) Fatal(configText.message());
  RemoveStaleSaves(*folder);

  auto secrets = LoadDeploymentSettings(
      *folder, {{"CryptKey", "PATHVANE_CRYPT_KEY", SecretSetting::Form::kHexBytes, 32},
                {"InitialPassword", "PATHVANE_RESTUSER_PASSWORD", SecretSetting::Form::kPassword, 16}});
  if (!secrets.ok()) Fatal(secrets.message());
  const std::string cryptKey = secrets->at("CryptKey");

  agent::Configuration config = agent::DefaultConfiguration(secrets->at("InitialPassword"));
  agent::ConfigFileState fileState = agent::ApplyConfigText(*configText, config);
  agent::Config = config;
  if (agent::MigrateSecrets(config, cryptKey)) {
    agent::Config = config;
    agent::saveConfig(configFile, config, fileState);
  }
  agent::Init(agent::Config, cryptKey);
  agent::ResetSpeedTests();

  ServerSettings settings;
  settings.port = PortFromFlag(portOption);
  auto router = agent::NewRouter();

  if (!certs::Check("cert.pem", "key.pem").ok() &&
      !certs::Generate("cert.pem", "key.pem", CertificateHostList()).ok()) {
    Fatal("Error: Couldn't create https certs.");
  }
  Status served = ListenAndServe(settings, router->AsHandler());
  Fatal("ListenAndServe: " + served.message());
}
