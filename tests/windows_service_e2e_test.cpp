// The Windows agent as a service of Wine's own service manager: installed, started, answering,
// stopped and removed with the commands an administrator uses, by hand and through the MSI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/agent_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WineRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a Windows program through Wine in the Windows build's prefix. Its output goes through a
// file: a pipe would stay open in the Wine server and services that the first program of a
// session starts.
WineRun wine(const std::string& args) {
  static TempFolder outputs;
  static int count = 0;
  const fs::path output = outputs.path() / ("wine-" + std::to_string(++count) + ".txt");
  std::string command = "env WINEDEBUG=-all WINEPREFIX='" PATHVANE_WINEPREFIX "' '" PATHVANE_WINE "' " + args +
                        " </dev/null >'" + output.string() + "' 2>&1";
  WineRun run;
  int status = std::system(command.c_str());
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = ReadFile(output);
  return run;
}

// Wine ends the services of a session once its last ordinary program has ended; a command
// prompt waiting on its input keeps the session, as a logged-in desktop does on Windows.
class SessionKeeper {
 public:
  SessionKeeper() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      setenv("WINEDEBUG", "-all", 1);
      setenv("WINEPREFIX", PATHVANE_WINEPREFIX, 1);
      execl(PATHVANE_WINE, PATHVANE_WINE, "cmd.exe", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
  }
  ~SessionKeeper() {
    if (input_ >= 0) close(input_);  // end of input ends the prompt
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Waits until "/info" on the port answers 200 (the first start makes its key and hash).
HttpAnswer awaitInfo(int port) {
  HttpAnswer answer;
  for (int i = 0; i < 600 && answer.status != 200; ++i) {
    answer = Call({.url = "https://127.0.0.1:" + std::to_string(port) + "/info", .limit = 2000ms});
    if (answer.status != 200) std::this_thread::sleep_for(100ms);
  }
  return answer;
}

TEST(WindowsService, InstallStartAnswerStopAndUninstall) {
  SessionKeeper session;
  // A session that boots starts its automatic services; let that be over before one is added,
  // so that the start below is the one that starts it.
  ASSERT_EQ(wine("cmd.exe /c exit").status, 0);
  TempFolder dir;
  const fs::path exe = dir.path() / "pathvane-agent.exe";
  fs::copy_file(PATHVANE_AGENT_BINARY, exe);
  const int port = FreePort();
  const std::string program = "'" + exe.string() + "'";
  const std::string serviceKey = "'HKLM\\System\\CurrentControlSet\\Services\\PathvaneAgent'";
  // Whatever fails below, the service does not outlive the test.
  struct Removal {
    std::string program;
    ~Removal() { wine(program + " -uninstall"); }
  } removal{program};

  WineRun installed = wine(program + " -install -port " + std::to_string(port));
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_NE(installed.output.find("Installed the service PathvaneAgent (port " + std::to_string(port) + ")\n"),
            std::string::npos) << installed.output;

  WineRun config = wine("reg query " + serviceKey);
  ASSERT_EQ(config.status, 0) << config.output;
  for (const std::string& line :
       {std::string("Start    REG_DWORD    0x2"), std::string("ObjectName    REG_SZ    NT SERVICE\\PathvaneAgent"),
        std::string("DisplayName    REG_SZ    Pathvane Agent"), std::string("Type    REG_DWORD    0x10"),
        "pathvane-agent.exe -port " + std::to_string(port) + "\r\n",
        std::string("Description    REG_SZ    Runs ping, TCP connect and speed tests")}) {
    EXPECT_NE(config.output.find(line), std::string::npos) << line << " in\n" << config.output;
  }
  WineRun source = wine("reg query 'HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\PathvaneAgent'");
  EXPECT_NE(source.output.find("EventMessageFile    REG_SZ    "), std::string::npos) << source.output;
  EXPECT_NE(source.output.find("pathvane-agent.exe"), std::string::npos) << source.output;

  WineRun started = wine("net start PathvaneAgent");
  ASSERT_EQ(started.status, 0) << started.output;
  const std::string info = "https://127.0.0.1:" + std::to_string(port) + "/info";
  HttpAnswer answer = awaitInfo(port);
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(JsonString(answer.body, "application"), "Pathvane Agent") << answer.body;
  EXPECT_NE(wine("sc query PathvaneAgent").output.find("RUNNING"), std::string::npos);
  // The service's working folder is its program's: its certificate and state lie beside it.
  for (const char* name : {"cert.pem", "key.pem", "config.json", "secrets.json"})
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_EQ(JsonString(ReadFile(dir.path() / "config.json"), "AuthToken").size(), 32u);

  WineRun stopped = wine("net stop PathvaneAgent");
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(wine("sc query PathvaneAgent").output.find("STOPPED"), std::string::npos);
  EXPECT_EQ(Call({.url = info, .limit = 2000ms}).status, 0) << "nothing listens after the stop";

  WineRun removed = wine(program + " -uninstall");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_NE(removed.output.find("Removed the service PathvaneAgent\n"), std::string::npos) << removed.output;
  EXPECT_NE(wine("reg query " + serviceKey).status, 0);
  WineRun again = wine(program + " -uninstall");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("Unable to remove the service PathvaneAgent: OpenService: "), std::string::npos)
      << again.output;
}

TEST(WindowsInstaller, InstallUpgradeAndUninstallKeepTheState) {
  SessionKeeper session;
  ASSERT_EQ(wine("cmd.exe /c exit").status, 0);
  const fs::path installed = fs::path(PATHVANE_WINEPREFIX) / "drive_c/Program Files/Pathvane Agent";
  fs::remove_all(installed);
  // This build's installer, and the same program as a later version of it.
  TempFolder packages;
  const std::string script = PATHVANE_SOURCE_DIR "/scripts/package-windows.sh '" PATHVANE_WINDOWS_BUILD "' '";
  ASSERT_EQ(std::system((script + (packages.path() / "first").string() + "' >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("PATHVANE_MSI_VERSION=99.0 " + script + (packages.path() / "second").string() + "' >/dev/null").c_str()), 0);
  const std::string first = "'" + fs::directory_iterator(packages.path() / "first")->path().string() + "'";
  const std::string second = "'" + (packages.path() / "second" / "pathvane-agent-99.0.msi").string() + "'";
  struct Removal {
    std::string first, second;
    fs::path folder;
    ~Removal() {
      wine("msiexec /x " + second + " /qn");
      wine("msiexec /x " + first + " /qn");
      fs::remove_all(folder);
    }
  } removal{first, second, installed};
  const int port = FreePort();
  const std::string serviceKey = "'HKLM\\System\\CurrentControlSet\\Services\\PathvaneAgent'";

  WineRun install = wine("msiexec /i " + first + " /qn PORT=" + std::to_string(port));
  ASSERT_EQ(install.status, 0) << install.output;
  HttpAnswer answer = awaitInfo(port);
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_TRUE(fs::exists(installed / "pathvane-agent.exe"));
  const std::string image = "Pathvane Agent\\pathvane-agent.exe\" -port " + std::to_string(port) + "\r\n";
  EXPECT_NE(wine("reg query " + serviceKey).output.find(image), std::string::npos);
  const std::string token = JsonString(ReadFile(installed / "config.json"), "AuthToken");
  ASSERT_EQ(token.size(), 32u);

  // The upgrade is given no port: the service keeps its own, and the agent its state.
  WineRun upgrade = wine("msiexec /i " + second + " /qn");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  answer = awaitInfo(port);
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(wine("reg query " + serviceKey).output.find(image), std::string::npos);
  EXPECT_EQ(JsonString(ReadFile(installed / "config.json"), "AuthToken"), token);

  WineRun uninstall = wine("msiexec /x " + second + " /qn");
  ASSERT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_NE(wine("reg query " + serviceKey).status, 0) << "the service is removed";
  EXPECT_FALSE(fs::exists(installed / "pathvane-agent.exe"));
  EXPECT_EQ(Call({.url = "https://127.0.0.1:" + std::to_string(port) + "/info", .limit = 2000ms}).status, 0);
  EXPECT_EQ(JsonString(ReadFile(installed / "config.json"), "AuthToken"), token) << "the state stays";
}

}  // namespace
}  // namespace pv::test
