// Runs real pathvane-agent processes in temporary folders for end-to-end tests, and talks to
// them over HTTPS on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/testing/temp_folder.h"

namespace pv::test {

// Whether the agent under test is the Windows one, run through Wine.
#ifdef PATHVANE_WINE
inline constexpr bool kWindowsAgent = true;
#else
inline constexpr bool kWindowsAgent = false;
#endif

inline constexpr const char* kTestCryptKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kTestRestPassword = "correct-horse-16";
// The session key of the servers that tests start, as PATHVANE_SESSION_KEY and as bytes, so that
// tests can sign their own session cookies.
inline constexpr const char* kTestSessionKeyHex = "000102030405060708090a0b0c0d0e0f";
inline const std::string kTestSessionKey("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// Whether this test process runs in a network namespace of its own, holding only loopback. Set
// up before the first test: with it, a name lookup or a stray address cannot leave the machine.
// Tests that look names up skip themselves without it (it needs root).
bool NetworkIsolated();

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// One program process (the agent unless `binary` names another executable): its executable is
// copied into `folder`, which is also its working folder.
class AgentProcess {
 public:
  AgentProcess(std::filesystem::path folder, std::vector<std::string> args = {},
               std::map<std::string, std::string> env = {}, std::filesystem::path binary = {});
  ~AgentProcess();

  // Runs the process as this user and group (no supplementary groups), for tests that need an
  // unprivileged process; call before Start.
  void RunAs(uid_t uid, gid_t gid) { runAs_ = {uid, gid}; }
  // Starts the process with this open-file limit (soft, hard); call before Start.
  void LimitOpenFiles(std::uint64_t soft, std::uint64_t hard) { fileLimit_ = {soft, hard}; }

  // Starts the process and, when `waitReady`, waits until "/info" answers.
  bool Start(bool waitReady = true);
  // Sends SIGTERM and reaps the process; returns its exit status (or 128+signal).
  int Stop();
  // Sends `signal` to the running process (the server runs its job timer's tick at SIGUSR1).
  void Signal(int signal) const;
  // Waits for the process to exit by itself; returns its exit status, or -1 after `limit`.
  int WaitExit(std::chrono::milliseconds limit);

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string Stderr() const;
  std::string Stdout() const;
  std::string ConfigText() const;
  // The clear AuthToken from config.json.
  std::string AuthToken() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::filesystem::path program_;  // the copy in folder_
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::pair<uid_t, gid_t>> runAs_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fileLimit_;
};

struct HttpAnswer {
  long status = 0;   // 0: no answer (the error says why)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string error;
  std::int64_t bytes = 0;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds limit{30000};
  bool keepBody = true;
};

HttpAnswer Call(const HttpCall& call);

// Starts a speed test on `from` against `uri` with `token` and waits until it is complete;
// returns the final record (test failures are added when it does not start or never completes).
// `members` (",\"streams\":4") is added to the request body after the original members.
std::string RunSpeedTest(const AgentProcess& from, const std::string& uri, const std::string& token,
                         const std::string& members = "");

// Picks one string value out of a compact JSON text by key (first occurrence), for assertions.
std::string JsonString(const std::string& json, const std::string& key);

}  // namespace pv::test
