// The test data stream: the 1024-byte block repeated for the asked seconds.
#include "common/http/test_data.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <span>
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
  // The distribution below includes both of its ends, hence size() - 1: 62 characters give
  // positions 0 to 61.
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, seeded on first use, so requests on different threads need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string block(kBlockSize, ' ');
  for (char& c : block) c = kChars[pick(gen)];
  return block;
}

}  // namespace

// Missing or unreadable text counts as 1 second. Zero and negative numbers are passed on, so
// callers have to bound the result themselves.
std::int64_t TestDataSeconds(const http::Request& r) {
  std::string text = http::QueryValue(r, "seconds");
  if (text.empty()) return 1;
  return ParseDecimalInt(text).value_or(1);
}

// With neither parameter the request is a plain one and gets the default slot. With just one, the
// other reads as empty text and fails its range check, so both are needed. For streams=4 and
// stream=5 the message names 1 to 4 as the allowed range.
Result<TestDataStreamSlot> TestDataSlotOf(const http::Request& r) {
  std::optional<std::string> streams = http::QueryParam(r, "streams");
  std::optional<std::string> stream = http::QueryParam(r, "stream");
  if (!streams && !stream) return TestDataStreamSlot{};
  std::optional<std::int64_t> count = ParseDecimalInt(streams.value_or(""));
  if (!count || *count < 1 || *count > kMaxTestStreams)
    return Error{"Invalid streams " + streams.value_or("") + ": a whole number from 1 to 16 is allowed",
                 ErrorKind::kInvalid};
  std::optional<std::int64_t> which = ParseDecimalInt(stream.value_or(""));
  if (!which || *which < 1 || *which > *count)
    return Error{"Invalid stream " + stream.value_or("") + ": a whole number from 1 to " + std::to_string(*count) +
                     " is allowed",
                 ErrorKind::kInvalid};
  return TestDataStreamSlot{*count, *which};
}

// Division drops what is below a microsecond: 1999 ns is written as 1 and read back by
// ParseCpuTrailer as 1000 ns.
std::string CpuTrailerText(const CpuUse& use) {
  return "process_us=" + std::to_string(use.processNs / 1000) + ", thread_us=" +
         std::to_string(use.busiestThreadNs / 1000) + ", wall_us=" + std::to_string(use.wallNs / 1000);
}

namespace {

// Reads "name1=N1, name2=N2, ..." with exactly `names` in that order, each a whole number from 0
// without a sign, into `into` (times `scale`); false for anything else.
bool parseCounts(std::string_view text, std::span<const std::string_view> names, std::span<std::int64_t* const> into,
                 std::int64_t scale) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    text = TrimSpace(text);
    if (!text.starts_with(names[i])) return false;
    text.remove_prefix(names[i].size());
    // The number runs to the next comma, or to the end of the text when there is none, as for the
    // last name.
    std::string_view number = text.substr(0, text.find(','));
    std::optional<std::int64_t> n = ParseDecimalInt(number);
    // The limit is checked before multiplying, so the product cannot overflow. A failure here can
    // leave earlier targets already filled, so callers must drop them all on false.
    if (!n || *n < 0 || number.starts_with('+') || *n > INT64_MAX / scale) return false;
    *into[i] = *n * scale;
    text.remove_prefix(number.size());
    if (i + 1 < names.size()) {
      // A comma has to stand between two entries, while one after the last is left in the text and
      // makes the final check fail.
      if (!text.starts_with(',')) return false;
      text.remove_prefix(1);
    }
  }
  return TrimSpace(text).empty();
}

}  // namespace

std::optional<CpuUse> ParseCpuTrailer(std::string_view text) {
  CpuUse use;
  // The targets pair with kNames by position, and the names must keep the order in which
  // CpuTrailerText writes them. The scale of 1000 turns microseconds back into nanoseconds.
  std::int64_t* const into[] = {&use.processNs, &use.busiestThreadNs, &use.wallNs};
  constexpr std::string_view kNames[] = {"process_us=", "thread_us=", "wall_us="};
  if (!parseCounts(text, kNames, into, 1000)) return std::nullopt;
  return use;
}

std::string WaitsTrailerText(const StreamWaits& waits) {
  return "voluntary=" + std::to_string(waits.switches.voluntary) + ", involuntary=" +
         std::to_string(waits.switches.involuntary) + ", socket_wait_us=" + std::to_string(waits.socketWaitNs / 1000);
}

std::optional<StreamWaits> ParseWaitsTrailer(std::string_view text) {
  StreamWaits w;
  std::int64_t switches[2] = {0, 0}, waitUs = 0;
  std::int64_t* const into[] = {&switches[0], &switches[1], &waitUs};
  constexpr std::string_view kNames[] = {"voluntary=", "involuntary=", "socket_wait_us="};
  // The switch counts have no unit, so the scale is 1 for all three, and the wait gets its own
  // overflow check before it is multiplied below.
  if (!parseCounts(text, kNames, into, 1) || waitUs > INT64_MAX / 1000) return std::nullopt;
  w.switches = ThreadSwitches{switches[0], switches[1]};
  w.socketWaitNs = waitUs * 1000;
  return w;
}

std::chrono::seconds TestDataWriteLimit(std::int64_t seconds) {
  // A negative time counts as 0 and leaves just the margin; one above kLongestTestDataSeconds is
  // cut to it, so asking for more does not extend the limit further.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLongestTestDataSeconds.count())) +
         kTestDataWriteMargin;
}

// Checks the slot first, so that a bad request can still get a 400 before any of the stream is
// sent. Trailers are announced in the header ahead of the first write, and their values are set
// after the last one.
void TestData(http::ResponseWriter& w, http::Request& r) {
  Result<TestDataStreamSlot> slot = TestDataSlotOf(r);
  if (!slot.ok()) {
    http::Error(w, slot.message(), 400);
    return;
  }
  const bool reportCpu = slot->streams > 0;
  // A valid slot has at least one stream, so this measures just the requests that named one. The
  // snapshot comes before the buffers are filled, so that work counts too.
  const CpuSnapshot cpuBefore = reportCpu ? TakeCpuSnapshot() : CpuSnapshot{};
  std::string given = http::QueryValue(r, "seconds");
  if (!given.empty()) Trace("Testing for " + given + " seconds with Test Data");
  std::int64_t seconds = std::min(TestDataSeconds(r), kMaxStreamSeconds);
  w.header().set("Content-Type", "text/plain");
  const std::optional<std::int64_t> waitBefore = w.socketWaitNs();
  // The waits are promised only if both sources gave a starting value, since the report is a
  // difference between start and end.
  const bool reportWaits = reportCpu && !cpuBefore.switches.empty() && waitBefore;
  if (reportCpu)
    w.header().set("Trailer", reportWaits ? std::string(kCpuTrailer) + ", " + std::string(kWaitsTrailer)
                                          : std::string(kCpuTrailer));
  w.extendWriteLimit(TestDataWriteLimit(seconds));

  std::string block = randomBlock();
  std::string many;
  many.reserve(block.size() * kBlocksPerWrite);
  // The random block is made once and copied 256 times, 262144 bytes in all, so the loop below
  // spends no time on making data.
  for (size_t i = 0; i < kBlocksPerWrite; ++i) many += block;

  auto until = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  if (!w.write(block)) return;  // at least one block, whatever the time
  // The clock is read only between writes, so the stream can run past its end by the time one
  // large write takes. For 0 or fewer seconds the loop is skipped and the answer is the single
  // 1024-byte block.
  while (Clock::now() < until) {
    if (!w.write(many)) return;
  }
  if (!reportCpu) return;
  CpuUse use = CpuUseBetween(cpuBefore, TakeCpuSnapshot());
  w.setTrailer(kCpuTrailer, CpuTrailerText(use));
  std::optional<std::int64_t> waitAfter = w.socketWaitNs();
  if (reportWaits && use.busiestSwitches && waitAfter)
    w.setTrailer(kWaitsTrailer, WaitsTrailerText(StreamWaits{*use.busiestSwitches, *waitAfter - *waitBefore}));
}

}  // namespace pv
