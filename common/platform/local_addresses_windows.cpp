// Interface addresses through GetAdaptersAddresses and the host name through gethostname.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "common/platform/local_addresses.h"
#include "common/platform/winsock.h"

namespace pv {

// Lists the host's IPv4 addresses, reads its name, joins both into the certificate's host list and
// turns address text into raw bytes. The functions that call the system run EnsureWinsock first,
// because gethostname fails until Winsock is started.
std::string getLocalIPs() {
  EnsureWinsock();
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, and the next pass grows buf to that.
  // Adapters may be added between two calls, hence more than one retry.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return "";
  std::string out;
  // The entries and the addresses they point to lie inside buf, so it must outlive this walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      in_addr addr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      if ((ntohl(addr.s_addr) >> 24) == 127) continue;  // all of 127.0.0.0/8 is loopback
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) continue;
      out += text;
      out += ',';
    }
  }
  return out;
}

std::string LocalHostName() {
  EnsureWinsock();
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string CertificateHostList() { return getLocalIPs() + LocalHostName(); }

std::optional<std::string> IPAddressBytes(const std::string& text) {
  EnsureWinsock();
  unsigned char ip[16];
  if (inet_pton(AF_INET, text.c_str(), ip) == 1) return std::string(reinterpret_cast<char*>(ip), 4);
  if (inet_pton(AF_INET6, text.c_str(), ip) == 1) return std::string(reinterpret_cast<char*>(ip), 16);
  return std::nullopt;
}

}  // namespace pv
