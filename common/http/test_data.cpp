// The test data stream: the 1024-byte block repeated for the asked seconds.
#include "common/http/test_data.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "common/base/process_log.h"
#include "common/base/text.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 1024;
// 256 KiB per write: each write of the answer costs the frame a fixed share of system calls and
// chunk framing, so large writes leave the stream's time to the cipher and the kernel's copy.
constexpr size_t kBlocksPerWrite = 256;
// A stream cannot outlast its write limit; this only keeps the deadline arithmetic in range.
constexpr std::int64_t kMaxStreamSeconds = 1'000'000;

std::string randomBlock() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string block(kBlockSize, ' ');
  for (char& c : block) c = kChars[pick(gen)];
  return block;
}

}  // namespace

std::int64_t TestDataSeconds(const http::Request& r) {
  std::string text = http::QueryValue(r, "seconds");
  if (text.empty()) return 1;
  return ParseDecimalInt(text).value_or(1);
}

std::chrono::seconds TestDataWriteLimit(std::int64_t seconds) {
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLongestTestDataSeconds.count())) +
         kTestDataWriteMargin;
}

void TestData(http::ResponseWriter& w, http::Request& r) {
  std::string given = http::QueryValue(r, "seconds");
  if (!given.empty()) Trace("Testing for " + given + " seconds with Test Data");
  std::int64_t seconds = std::min(TestDataSeconds(r), kMaxStreamSeconds);
  w.header().set("Content-Type", "text/plain");
  w.extendWriteLimit(TestDataWriteLimit(seconds));

  std::string block = randomBlock();
  std::string many;
  many.reserve(block.size() * kBlocksPerWrite);
  for (size_t i = 0; i < kBlocksPerWrite; ++i) many += block;

  auto until = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  if (!w.write(block)) return;  // at least one block, whatever the time
  while (Clock::now() < until) {
    if (!w.write(many)) return;
  }
}

}  // namespace pv
