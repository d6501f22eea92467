// Winsock started once for the life of the process.
#include "common/platform/winsock.h"

#include <winsock2.h>

namespace pv {

void EnsureWinsock() {
  // Started for the life of the process and never cleaned up: sockets may still be in use on
  // other threads while static objects are destroyed.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace pv
