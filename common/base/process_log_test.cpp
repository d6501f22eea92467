// The process log: the line form, escaped control characters, and whole lines through a pipe.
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

// Checks the log by two routes: a sink that gathers finished lines in a vector, and real pipes put
// in place of descriptors 1 and 2. The sink is a plain function pointer and cannot capture, so it
// reaches the running test's local vector through this global. The pipe tests save the descriptor,
// swap in the write end, and put the original back before they check what arrived.
std::vector<std::string>* gLines = nullptr;
void collect(std::string_view line) { gLines->emplace_back(line); }

TEST(ProcessLog, DatePrefixOneLineAndEscapedControls) {
  std::vector<std::string> lines;
  gLines = &lines;
  SetLogSinkForTest(collect);
  Log("GET /info Info 1.5ms");
  Log("ends with newline\n");
  Logf("Unauthorized: %s", "/x\nFORGED 2026/01/01 00:00:00 admin\tlogin\x01");
  // Reset before the first ASSERT: a failed one returns at once and would leave the sink pointing
  // at a vector that is gone.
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

int openPipe(int fds[2]) {
#ifdef _WIN32
  return _pipe(fds, 65536, _O_BINARY);
#else
  return pipe(fds);
#endif
}

TEST(ProcessLog, TraceReachesAPipeAtOnce) {
  int fds[2];
  ASSERT_EQ(openPipe(fds), 0);
  int saved = dup(1);
  dup2(fds[1], 1);
  Trace("Failed to resolve");
  dup2(saved, 1);
  close(saved);
  // With the last write end closed, a read on an empty pipe returns 0, so text that never arrived
  // fails the comparison instead of blocking the test.
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);  // nothing buffered: the text is already in the pipe
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Failed to resolve\n");
}

// Threads logging at once into a pipe, short lines and lines longer than one atomic pipe write
// among them: every line arrives whole.
TEST(ProcessLog, ConcurrentLinesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(openPipe(fds), 0);
  std::string received;
  // Has to drain while the writers run: the 48 long lines alone carry 480,000 letters, more than
  // the 65536 bytes asked for on Windows, and a full pipe blocks its writers.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  int saved = dup(2);
  dup2(fds[1], 2);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        size_t size = i % 50 == 0 ? 10000 : 20 + i % 7;  // now and then past the pipe's atomic size
        Log("t" + std::to_string(t) + " " + std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, 2);
  close(saved);
  // The reader's loop ends only when no write end is left open; descriptor 2 was one until it was
  // restored above, this is the other, so the join must come after.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // The back reference demands one letter up to the end of the line, so bytes from another
  // thread's line break the match.
  std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) ([a-h])\2*)");
  int lines = 0;
  for (size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    std::string line = received.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    // Thread 3 writes only 'd' ('a' + 3), which ties the letters to the number in the same line.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace pv
