// Test helper: runs code inside a network namespace of its own, so that nothing leaves the host.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace pv::test {

// Sets a /proc/sys value of the calling thread's network namespace; false when it cannot.
inline bool WriteProcSys(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value << "\n";
  out.flush();
  return static_cast<bool>(out);
}

// Moves the calling thread (or process, when single-threaded) into a fresh network namespace
// and brings its loopback up. False when namespaces are not available here.
inline bool EnterFreshNetns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  close(fd);
  return up;
}

// Runs fn on a new thread inside a fresh network namespace (threads fn starts inherit it);
// the namespace goes away with its last socket. False, without running fn, when namespaces are
// not available.
inline bool RunInFreshNetns(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    entered = EnterFreshNetns();
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace pv::test
