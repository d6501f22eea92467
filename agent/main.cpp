// pathvane-agent: reads its configuration, brings its secrets into their stored forms, makes its
// certificate when it has none, and serves its REST API over HTTPS until the process ends (or,
// as a Windows service, until the service manager stops it). On Windows it also registers and
// removes itself as that service (-install, -uninstall).
#include <cstdint>
#include <future>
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
#include "common/platform/system_service.h"
#include "common/base/process_log.h"

using namespace pv;

namespace {

const char* const kServiceName = "PathvaneAgent";

// Start-up and serving, as a console program or as the service; returns only after the service
// manager's stop request (status 0): every failure ends the process.
int serve(std::int64_t portOption) {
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
  auto server = HttpsServer::Start(settings, router->AsHandler());
  if (!server.ok()) Fatal("ListenAndServe: " + server.message());
  std::promise<void> stopped;
  ServiceRunning([&] {
    (*server)->Stop();
    stopped.set_value();
  });
  Status served = (*server)->Wait();
  if (!served.ok()) Fatal("ListenAndServe: " + served.message());
  // Accepting ends well only through the stop request; the server goes once its stop is done.
  stopped.get_future().wait();
  Log("Stopped by the service manager");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = StartProcess(argc, argv);
  std::vector<char*> argPointers;
  for (std::string& a : args) argPointers.push_back(a.data());
  // Each connection holds one descriptor and a thread; let the administrator's hard limit decide.
  RaiseOpenFileLimit();
  LimitAllocatorPools();

  // The command line is checked before anything is read or written.
  std::int64_t portOption = 443;
  ServiceCommands service;
  FlagSet flags("pathvane-agent");
  flags.Int("port", 443, "TCP Listening Port (1-65535) - Default 443", &portOption);
  AddServiceFlags(flags, &service);
  flags.Parse(static_cast<int>(argPointers.size()), argPointers.data());

  if (service.install) {
    // Without -port an existing registration keeps its port (the installer's upgrade).
    bool portGiven = false;
    for (const std::string& a : args)
      portGiven |= a == "-port" || a == "--port" || a.rfind("-port=", 0) == 0 || a.rfind("--port=", 0) == 0;
    const int port = PortFromFlag(portOption);
    Status s = InstallService({.name = kServiceName,
                               .displayName = "Pathvane Agent",
                               .description = "Runs ping, TCP connect and speed tests for the Pathvane server "
                                              "and answers them over HTTPS.",
                               .arguments = {"-port", std::to_string(port)},
                               .keepArguments = !portGiven});
    if (!s.ok()) Fatal("Unable to install the service " + std::string(kServiceName) + ": " + s.message());
    if (portGiven) {
      Logf("Installed the service %s (port %d)", kServiceName, port);
    } else {
      Logf("Installed the service %s", kServiceName);
    }
    return 0;
  }
  if (service.uninstall) {
    Status s = UninstallService(kServiceName);
    if (!s.ok()) Fatal("Unable to remove the service " + std::string(kServiceName) + ": " + s.message());
    Logf("Removed the service %s", kServiceName);
    return 0;
  }
  return RunAsServiceOrConsole(kServiceName, [portOption] { return serve(portOption); });
}
