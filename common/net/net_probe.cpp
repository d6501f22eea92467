// The platform-independent part of the network probe: splitting "host:port".
#include "common/net/net_probe.h"

namespace pv {

Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) -> Result<HostPort> {
    return Error{"address " + address + ": " + why};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  size_t host_begin = 0;  // from here on no '[' may appear
  size_t host_end = 0;    // from here on no ']' may appear
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    hp.host = address.substr(1, close - 1);
    host_begin = 1;
    host_end = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', host_begin) != std::string::npos) return fail("unexpected '[' in address");
  if (address.find(']', host_end) != std::string::npos) return fail("unexpected ']' in address");
  hp.port = address.substr(colon + 1);
  return hp;
}

}  // namespace pv
