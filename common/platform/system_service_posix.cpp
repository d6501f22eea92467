// On POSIX systems the program is a plain process: systemd (through the Debian package) runs it
// as a service, with its log on standard error, so there is nothing to register or report.
#include "common/platform/system_service.h"

namespace pv {

void AddServiceFlags(FlagSet&, ServiceCommands*) {}

Status InstallService(const ServiceSpec&) {
  return Error{"installing a service is the Debian package's task on this system"};
}

Status UninstallService(const std::string&) {
  return Error{"removing a service is the Debian package's task on this system"};
}

int RunAsServiceOrConsole(const std::string&, const std::function<int()>& body) { return body(); }

void ServiceRunning(std::function<void()>) {}

}  // namespace pv
