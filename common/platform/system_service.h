// Running as a service of the system's service manager, or as a console program, and
// registering the program as such a service (system_service_posix.cpp: packages do that there;
// system_service_windows.cpp: the Windows service control manager).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/flags.h"
#include "common/base/result.h"

namespace pv {

// How the program registers itself as a service.
struct ServiceSpec {
  std::string name;         // the service's key name, also its account's and log source's
  std::string displayName;  // the name the service list shows
  std::string description;
  std::vector<std::string> arguments;  // handed to the program at every start, after its path
  // When the service is registered already, keep the arguments it has (an upgrade keeps its port).
  bool keepArguments = false;
};

// The service commands of the command line, where the platform has them: "-install" and
// "-uninstall" on Windows, none elsewhere (the flags are then not defined).
struct ServiceCommands {
  bool install = false;
  bool uninstall = false;
};
void AddServiceFlags(FlagSet& flags, ServiceCommands* out);

// Registers the running executable as the service `spec.name`, or updates that registration: it
// starts automatically at boot as its own virtual account ("NT SERVICE\<name>"), the service
// manager restarts it after a failure, its log source is registered, and the executable's folder
// becomes writable by administrators and SYSTEM alone, and open to the service account only to
// read, to run and to add files (which it then owns), so that it can keep its state there but
// never replace its program. Errors name the call that failed and why (for instance a prompt
// without administrator rights: "OpenSCManager: Access is denied.").
Status InstallService(const ServiceSpec& spec);

// Stops the service `name` when it runs, removes it and its log source. Errors: it is not
// installed (ErrorKind::kMissing), or a call failed.
Status UninstallService(const std::string& name);

// Runs `body`, the program's work, and returns its exit status. When the service manager started
// the process as the service `name`: the working folder becomes the executable's folder, log lines
// go to the system's log (the Application event log, source `name`; the program carries a message
// table whose message 0x40000001 is "%1"), the service shows start-pending until ServiceRunning,
// and a failure that ends the process is reported as the service's failure, so that its recovery
// actions apply. Otherwise (a console) it simply calls `body`.
int RunAsServiceOrConsole(const std::string& name, const std::function<int()>& body);

// Says that the program serves now: a service leaves start-pending and accepts stop and shutdown
// requests; on one, `stop` is called on a thread of its own and must make `body` return. Does
// nothing in a console, where the process ends as a console program does (Ctrl+C).
void ServiceRunning(std::function<void()> stop);

// The service account's security identifier ("S-1-5-80-" and five numbers), derived from the
// service name as the system derives it. Errors: the hash could not be computed.
Result<std::string> ServiceSid(const std::string& name);

}  // namespace pv
