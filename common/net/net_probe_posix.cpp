// The network probe on POSIX: lookup error texts, and one non-blocking connect with poll() for
// the time left.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "common/net/net_probe_system.h"

namespace pv::netprobe {

namespace {

// System error texts with a lower-case first letter, as the probe's messages use them ("connection refused").
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string LookupError(const std::string& host, int rc) {
  std::string why;
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      why = "no such host";
      break;
    case EAI_SYSTEM:
      why = lowerFirst(std::strerror(errno));
      break;
    default:
      why = lowerFirst(gai_strerror(rc));
  }
  return "lookup " + host + ": " + why;
}

Status ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  std::string target = "dial tcp " + EndpointText(ai->ai_addr) + ": ";
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error{target + "socket: " + lowerFirst(std::strerror(errno))};
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        close(fd);
        return Error{target + "i/o timeout"};
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        err = errno;
        break;
      }
      if (ready == 0) continue;  // the loop head turns this into the timeout
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  close(fd);
  if (err != 0) return Error{target + "connect: " + lowerFirst(std::strerror(err))};
  return Status::Ok();
}

void StartNetworking() {}

}  // namespace pv::netprobe
