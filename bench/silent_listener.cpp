// Listens on a number of loopback ports and never accepts, so that every connection completes
// in the kernel and then hears nothing: the agents that do not answer, for the agent list
// benchmark.
//
//   silent_listener COUNT     prints the COUNT ports on one line, then waits for SIGINT or SIGTERM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  int count = 0;
  std::string_view arg = argc == 2 ? argv[1] : "";
  if (std::from_chars(arg.data(), arg.data() + arg.size(), count).ec != std::errc() || count <= 0) {
    std::fprintf(stderr, "usage: silent_listener COUNT\n");
    return 2;
  }
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "silent_listener: %s\n", std::strerror(errno));
      return 1;
    }
    sockets.push_back(s);
    std::printf("%s%d", i ? " " : "", ntohs(addr.sin_port));
  }
  std::printf("\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  for (int s : sockets) close(s);
  return 0;
}
