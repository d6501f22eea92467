// The Windows seams under their own system: the ICMP service, connect errors, the owner-only
// access list, UTF-8 file names, the executable's folder and the adapter list.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "common/platform/config_file.h"
#include "common/platform/executable_folder.h"
#include "common/platform/local_addresses.h"
#include "common/platform/winsock.h"
#include "common/testing/file_access.h"
#include "common/testing/temp_folder.h"

namespace pv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the Windows implementations against the real system: pings and connections over loopback,
// files in a temporary folder for each test, and the process's own folder, addresses and host
// name. The tests that need ping replies first look for a kEnded event and skip, so a machine that
// refuses the ICMP service does not count as a failure.
TEST(WindowsPinger, LoopbackRepliesThroughTheIcmpService) {
  PingEvent e = FirstPingEvent(IPv4Address{{127, 0, 0, 1}}, 2000ms);
  if (e.kind == PingEventKind::kEnded) GTEST_SKIP() << "the ICMP service refused this user";
  EXPECT_EQ(e.kind, PingEventKind::kReply);
  EXPECT_GE(e.rtt.count(), 0);
}

TEST(WindowsPinger, StopEndsReportsAndIsIdempotent) {
  std::atomic<int> reports{0};
  auto pinger = Pinger::Start(IPv4Address{{127, 0, 0, 1}}, 200ms, [&](const PingEvent&) { ++reports; });
  // Long enough for a few reports at the 200 ms interval, though none is required, so the test
  // also holds where the ICMP service refuses.
  std::this_thread::sleep_for(500ms);
  pinger->Stop();
  // Read after Stop has returned: any report that still arrives during the second Stop or the 300
  // ms wait, which is longer than one interval, makes the counts differ.
  int seen = reports.load();
  pinger->Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.load(), seen);
}

// Many pingers at once beside threads that keep taking and checking small blocks of the heap:
// a reply the system wrote into memory the pinger no longer owned would land in those blocks
// (or crash the process), as it did with an event-only request under Wine.
TEST(WindowsPinger, ConcurrentPingersWriteOnlyTheirOwnMemory) {
  // One trial ping decides whether to skip; without it a refusal would show up below as missing
  // replies.
  if (FirstPingEvent(IPv4Address{{127, 0, 0, 1}}, 2000ms).kind == PingEventKind::kEnded)
    GTEST_SKIP() << "the ICMP service refused this user";
  std::atomic<bool> done{false};
  std::atomic<int> replies{0}, corrupted{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      // Each thread fills its blocks with its own value, 0x40 to 0x43, so a changed byte stands
      // out.
      const unsigned char mark = static_cast<unsigned char>(0x40 + t);
      while (!done.load()) {
        std::vector<std::unique_ptr<unsigned char[]>> blocks;
        for (int i = 0; i < 64; ++i) {
          blocks.emplace_back(new unsigned char[48]);
          std::memset(blocks.back().get(), mark, 48);
        }
        // Leaves the filled blocks untouched for a while, so that a stray write has time to land
        // before the check. They are freed at the end of each pass, which keeps heap memory
        // changing hands.
        std::this_thread::sleep_for(1ms);
        for (auto& b : blocks)
          for (int i = 0; i < 48; ++i) corrupted += b[i] != mark;
      }
    });
  }
  std::vector<std::thread> pingers;
  for (int t = 0; t < 9; ++t) {
    pingers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) replies += FirstPingEvent(IPv4Address{{127, 0, 0, 1}}, 2000ms).kind == PingEventKind::kReply;
    });
  }
  // The pingers are joined first so that the heap is watched for their whole run. Only then may
  // done be set, which the churn threads need to leave their loops, and both counts are read once
  // all threads have ended.
  for (auto& t : pingers) t.join();
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(corrupted.load(), 0);
  // All 360 pings must be answered; a single timeout fails the test.
  EXPECT_EQ(replies.load(), 9 * 40);
}

TEST(WindowsConnect, OpenPortAndRefusedPort) {
  EnsureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, which getsockname reads back below.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // No accept is needed: the system completes the handshake for a listening socket and queues the
  // connection.
  auto ok = TcpConnect(open, 2000ms);
  EXPECT_TRUE(ok.ok()) << ok.message();
  // With the listener closed, the same port now refuses, which gives the second half its address.
  closesocket(s);
  auto refused = TcpConnect(open, 2000ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "dial tcp " + open + ": connect: connection refused");
}

TEST(WindowsFiles, PrivateModeIsAnOwnerOnlyAccessListOthersInherit) {
  test::TempFolder dir;
  const fs::path secret = dir.path() / "config.json", shared = dir.path() / "page.txt";
  ASSERT_TRUE(WriteFileAtomic(secret, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(secret, "two").ok());  // the replacement is owner-only too
  // The contrast case: a file written with 0644 must not come out as owner-only.
  ASSERT_TRUE(WriteFileAtomic(shared, "x", 0644).ok());
  auto staged = StageFile(dir.path() / "key.pem", "k", 0600, ModeRule::kLessProcessMask);
  ASSERT_TRUE(staged.ok()) << staged.message();
  ASSERT_TRUE(CommitStaged(*staged).ok());
  EXPECT_EQ(*ReadWholeFile(secret), "two");
  if (test::AccessListsKept()) {
    EXPECT_TRUE(test::OwnerOnly(secret));
    EXPECT_FALSE(test::OwnerOnly(shared));
    EXPECT_TRUE(test::OwnerOnly(dir.path() / "key.pem"));
  }
  // Three files are expected: config.json, written twice but replaced in place, page.txt and
  // key.pem.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 3) << "no temporary file is left";
}

TEST(WindowsFiles, Utf8NamesRoundTrip) {
  test::TempFolder dir;
  // The u8 literal makes the path convert from UTF-8, not from the ANSI code page.
  const fs::path p = dir.path() / fs::path(u8"f\u00e4hre-\u6771.json");
  ASSERT_TRUE(WriteFileAtomic(p, "content").ok());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(*ReadWholeFile(p), "content");
  auto aside = KeepAside(p);
  ASSERT_TRUE(aside.ok()) << aside.message();
  EXPECT_TRUE(aside->filename() == fs::path(u8"f\u00e4hre-\u6771.json.invalid"));
  // KeepAside has moved the file to the .invalid name, so reading the old name must report it as
  // missing.
  auto missing = ReadWholeFile(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kMissing);
  // The message must carry the name as UTF-8 bytes: c3 a4 for U+00E4 and e6 9d b1 for U+6771.
  EXPECT_NE(missing.message().find("f\xc3\xa4hre-\xe6\x9d\xb1.json"), std::string::npos) << missing.message();
}

TEST(WindowsProcess, ExecutableFolderHoldsThisProgramAndAdaptersSkipLoopback) {
  auto folder = ExecutableFolder();
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_TRUE(folder->is_absolute());
  // Ties the test to the program's file name: it fails if the binary is built under another one.
  EXPECT_TRUE(fs::exists(*folder / "common_tests.exe")) << folder->string();
  EXPECT_EQ(getLocalIPs().find("127."), std::string::npos);
  EXPECT_FALSE(LocalHostName().empty());
}

}  // namespace
}  // namespace pv
