// Tests of the certificate host list inside a network namespace the test makes itself.
#include "common/platform/local_addresses.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>


namespace pv {
namespace {

// Runs `body` in a child process inside a fresh network namespace and returns what it wrote to
// the pipe, or nullopt when namespaces are not available (no privilege).
std::optional<std::string> inFreshNetns(std::string (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    std::string out = body();
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(LocalAddresses, OnlyNonLoopbackIPv4InInterfaceOrder) {
  auto out = inFreshNetns(+[]() -> std::string {
    std::string empty = getLocalIPs();  // only lo with 127.0.0.1 and ::1 so far
    const char* setup =
        "ip link set lo up && ip addr add 127.0.0.2/8 dev lo && ip addr add 10.9.9.1/32 dev lo && "
        "ip link add pvt0 type veth peer name pvt1 && "
        "ip addr add 10.9.8.7/24 dev pvt0 && ip addr add 10.9.8.6/24 dev pvt0 && "
        "ip -6 addr add 2001:db8::5/64 dev pvt0 && ip addr add 10.9.7.1/24 dev pvt1";
    if (std::system(setup) != 0) return "setup failed";
    // Interfaces are listed by index; the veth peers' indexes depend on the kernel.
    std::string first = "10.9.8.7,10.9.8.6,", second = "10.9.7.1,";
    if (if_nametoindex("pvt1") < if_nametoindex("pvt0")) std::swap(first, second);
    std::string want = "10.9.9.1," + first + second;
    std::string got = getLocalIPs();
    return "[" + empty + "] " + (got == want ? "ok" : got + " != " + want);
  });
  if (!out) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(*out, "[] ok");
}

TEST(LocalAddresses, HostListIsAddressesThenName) {
  std::string name = LocalHostName();
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(name, expected);
  std::string list = CertificateHostList();
  EXPECT_TRUE(list.ends_with(name)) << list;
  EXPECT_EQ(list.substr(0, list.size() - name.size()), getLocalIPs());
}

}  // namespace
}  // namespace pv
