#include "common/base/process_log.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <regex>
#include <thread>
#include <vector>

namespace pv {
namespace {

std::vector<std::string>* gLines = nullptr;
void collect(std::string_view line) { gLines->emplace_back(line); }

TEST(ProcessLog, DatePrefixOneLineAndEscapedControls) {
  std::vector<std::string> lines;
  gLines = &lines;
  SetLogSinkForTest(collect);
  Log("GET /info Info 1.5ms");
  Log("ends with newline\n");
  Logf("Unauthorized: %s", "/x\nFORGED 2026/01/01 00:00:00 admin\tlogin\x01");
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET /info Info 1\.5ms\n)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ends with newline\n"));
  EXPECT_TRUE(lines[2].ends_with(" Unauthorized: /x\\nFORGED 2026/01/01 00:00:00 admin\\tlogin\\x01\n")) << lines[2];
}

TEST(ProcessLog, EscapeControlKeepsTextAndUtf8) {
  EXPECT_EQ(EscapeControl("plain µs text"), "plain µs text");
  EXPECT_EQ(EscapeControl(std::string("a\0b\x7f\r", 5)), "a\\x00b\\x7f\\r");
}

TEST(ProcessLog, TraceReachesAPipeAtOnce) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(pipe(fds), 0);
#endif
  int saved = dup(1);
  dup2(fds[1], 1);
  Trace("Failed to resolve");
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);  // nothing buffered: the text is already in the pipe
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Failed to resolve\n");
}

}  // namespace
}  // namespace pv
