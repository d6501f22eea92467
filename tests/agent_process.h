// Runs real pathvane-agent processes in temporary folders for end-to-end tests, and talks to
// them over HTTPS on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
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

  // Starts the process and, when `waitReady`, waits until "/info" answers.
  bool Start(bool waitReady = true);
  // Sends SIGTERM and reaps the process; returns its exit status (or 128+signal).
  int Stop();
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
std::string RunSpeedTest(const AgentProcess& from, const std::string& uri, const std::string& token);

// Picks one string value out of a compact JSON text by key (first occurrence), for assertions.
std::string JsonString(const std::string& json, const std::string& key);

}  // namespace pv::test
