// Interface addresses through getifaddrs and the host name through gethostname (Linux).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/platform/local_addresses.h"

namespace pv {

std::string getLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Only unicast addresses come with a netmask; AF_INET only, so IPv6 is left out.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;  // all of 127.0.0.0/8 is loopback
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) continue;
    out += text;
    out += ',';
  }
  ::freeifaddrs(list);
  return out;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string CertificateHostList() { return getLocalIPs() + LocalHostName(); }

std::optional<std::string> IPAddressBytes(const std::string& text) {
  unsigned char ip[16];
  if (inet_pton(AF_INET, text.c_str(), ip) == 1) return std::string(reinterpret_cast<char*>(ip), 4);
  if (inet_pton(AF_INET6, text.c_str(), ip) == 1) return std::string(reinterpret_cast<char*>(ip), 16);
  return std::nullopt;
}

}  // namespace pv
