// Starting agent processes and calling them over HTTPS for the end-to-end tests.
#include "tests/agent_process.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>

#include "common/client/https_client.h"
#include "common/testing/netns.h"

// Runs a program as a child process in its own folder and talks to it over HTTPS on loopback.
// Start copies the environment, forks, prepares the child and polls "/info"; Stop, WaitExit and
// Start itself reap the child. They share pid_, which is above zero only while there is a child
// still to reap, so a reaped process is not signalled or waited for again. Output goes to files in
// the folder, which the accessors read back on each call.
extern char** environ;

namespace pv::test {
namespace fs = std::filesystem;

namespace {

// Runs before any test (and before any thread), so every agent the tests start inherits it.
// Under Wine the sockets of a Windows program are made by the Wine server, which lives in the
// namespace of whichever program started it first; the test then stays in the machine's own
// namespace, on loopback, so that the agents and the test see the same 127.0.0.1.
#ifdef PATHVANE_WINE
const bool gIsolated = false;
#else
const bool gIsolated = EnterFreshNetns();
#endif

}  // namespace

bool NetworkIsolated() { return gIsolated; }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port at bind; getsockname then tells which one it chose.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

AgentProcess::AgentProcess(fs::path folder, std::vector<std::string> args, std::map<std::string, std::string> env,
                           fs::path binary)
    : folder_(std::move(folder)), args_(std::move(args)), env_(std::move(env)) {
  if (binary.empty()) binary = PATHVANE_AGENT_BINARY;
  // The copy keeps the binary's file name, and with it the extension that Start looks at under
  // Wine.
  program_ = folder_ / binary.filename();
  // The test keys are only defaults: a value the caller passed in `env` stays.
  if (!env_.count("PATHVANE_CRYPT_KEY")) env_["PATHVANE_CRYPT_KEY"] = kTestCryptKey;
  if (!env_.count("PATHVANE_RESTUSER_PASSWORD")) env_["PATHVANE_RESTUSER_PASSWORD"] = kTestRestPassword;
  fs::copy_file(binary, program_, fs::copy_options::overwrite_existing);
}

AgentProcess::~AgentProcess() { Stop(); }

std::string AgentProcess::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Without `waitReady`, true means only that the fork worked; a child that fails before or at
// execve shows up later as exit status 127.
bool AgentProcess::Start(bool waitReady) {
  std::vector<std::string> argv = {program_.string()};
  std::map<std::string, std::string> wineEnv;
#ifdef PATHVANE_WINE
  // A Windows program runs through Wine, quietly, in the Wine prefix of the Windows build.
  if (program_.extension() == ".exe") {
    argv.insert(argv.begin(), PATHVANE_WINE);
    wineEnv = {{"WINEDEBUG", "-all"}, {"WINEPREFIX", PATHVANE_WINEPREFIX}};
  }
#endif
  // With no arguments each Start picks a new port, so url() can change across a restart.
  if (args_.empty()) {
    port_ = FreePort();
    argv.push_back("-port");
    argv.push_back(std::to_string(port_));
  } else {
    argv.insert(argv.end(), args_.begin(), args_.end());
    // A fixed "-port N" keeps the same address across restarts.
    for (size_t i = 0; i + 1 < args_.size(); ++i)
      if (args_[i] == "-port") port_ = std::atoi(args_[i + 1].c_str());  // 0 when not a number
  }
  // Later sources win: the inherited environment, then Wine's settings, then env_. A
  // PATHVANE_CRYPT_KEY in the test's own environment is thus replaced by the one from the
  // constructor.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : wineEnv) env[k] = v;
  for (auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(folder_.c_str()) != 0) _exit(127);
    // Append mode keeps the output of earlier starts in the same folder. Both files are opened
    // before the user changes, so with the test's own rights.
    FILE* out = freopen((folder_ / "stdout.txt").c_str(), "a", stdout);
    FILE* err = freopen((folder_ / "stderr.txt").c_str(), "a", stderr);
    if (!out || !err) _exit(127);
    // Set while the child still has the test's rights, since raising a hard limit needs privilege.
    if (fileLimit_) {
      rlimit lim{static_cast<rlim_t>(fileLimit_->first), static_cast<rlim_t>(fileLimit_->second)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
    }
    // The user goes last: once setuid has given up root, the groups can no longer be changed.
    if (runAs_ && (setgroups(0, nullptr) != 0 || setgid(runAs_->second) != 0 || setuid(runAs_->first) != 0)) _exit(127);
    // These arrays only point into argv and envStrings, which must stay alive and unchanged until
    // execve; both lists end with a null pointer.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The test's own sockets (listeners of stand-in agents) must not live on in the program.
    close_range(3, ~0U, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
  }
  if (!waitReady) return pid_ > 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    HttpAnswer a = Call({.url = url("/info"), .limit = std::chrono::milliseconds(2000)});
    if (a.status == 200) return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs, so a program that dies at startup ends the wait at
    // once instead of using up the 60 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process may still be running here; pid_ is kept so that Stop or the destructor can end it.
  return false;
}

// Returns -1 when there is nothing to stop, also after WaitExit has reaped the process. The wait
// has no time limit. A process killed by SIGTERM (15) gives 128 + 15 = 143.
int AgentProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void AgentProcess::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

// At the limit the process is left running and pid_ is kept, so Stop still works afterwards.
int AgentProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string AgentProcess::Stderr() const { return ReadFile(folder_ / "stderr.txt"); }
std::string AgentProcess::Stdout() const { return ReadFile(folder_ / "stdout.txt"); }
std::string AgentProcess::ConfigText() const { return ReadFile(folder_ / "config.json"); }
std::string AgentProcess::AuthToken() const { return JsonString(ConfigText(), "AuthToken"); }

HttpAnswer Call(const HttpCall& call) {
  client::Answer a = client::Call({.method = call.method, .url = call.url, .body = call.body, .headers = call.headers,
                                   .limit = call.limit, .keepBody = call.keepBody, .pathAsIs = true});
  return {.status = a.status, .body = std::move(a.body), .headers = std::move(a.headers), .error = a.error,
          .bytes = a.bytes};
}

std::string RunSpeedTest(const AgentProcess& from, const std::string& uri, const std::string& token,
                         const std::string& members) {
  // The token is read from the config.json of `from`, so that agent must have written it already.
  const std::string auth = "Authorization: Bearer " + from.AuthToken();
  HttpAnswer started = Call({.method = "POST", .url = from.url("/rest/v1/speed"),
                             .body = "{\"hostName\":\"" + uri + "\",\"AuthToken\":\"" + token + "\"" + members + "}",
                             .headers = {auth, "Content-Type: application/json"}});
  // These checks do not end the function, so polling goes on even after one has failed.
  EXPECT_EQ(started.status, 200);
  std::string uuid = JsonString(started.body, "uuid");
  EXPECT_EQ(uuid.size(), 36u) << started.body;
  EXPECT_EQ(JsonString(started.body, "state"), "pending");
  EXPECT_NE(started.body.find("\"AuthToken\":\"\""), std::string::npos) << started.body;
  EXPECT_NE(started.body.find("\"Data\":null"), std::string::npos) << started.body;
  HttpAnswer got;
  // 400 rounds with 100 ms pauses give about 40 seconds, plus the time of the calls.
  for (int i = 0; i < 400; ++i) {
    got = Call({.url = from.url("/rest/v1/speed/" + uuid), .headers = {auth}});
    if (JsonString(got.body, "state") == "complete") return got.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "speed test did not complete; last answer: " << got.status << " " << got.body << got.error
                << "\nits log:\n" << from.Stderr();
  return {};
}

// Searches the text rather than parsing it. In {"uuid":"ab"} the needle "uuid": is found at 1 and
// is 7 long, so the value's opening quote is at 8 and the result is ab.
std::string JsonString(const std::string& json, const std::string& key) {
  std::string needle = "\"" + key + "\":";
  size_t at = json.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  while (at < json.size() && json[at] == ' ') ++at;
  // A null or a number gives the same empty string as a missing key.
  if (at >= json.size() || json[at] != '"') return {};
  std::string out;
  for (size_t i = at + 1; i < json.size(); ++i) {
    // The backslash is dropped and the next character taken as it is, so an escaped quote does not
    // end the value.
    if (json[i] == '\\' && i + 1 < json.size()) {
      out.push_back(json[++i]);
      continue;
    }
    if (json[i] == '"') break;
    out.push_back(json[i]);
  }
  return out;
}

}  // namespace pv::test
