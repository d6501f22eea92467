// A roll-up file of any content, as a disk or a crash may leave it: opening never fails on it,
// cuts it back to whole records only, and every summary read from it is consistent.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "server/jobs/rollup_store.h"

namespace {

namespace fs = std::filesystem;
using namespace pv::server;

const fs::path& folder() {
  static const fs::path f = [] {
    char name[] = "/tmp/pv-rollup-fuzz-XXXXXX";
    const char* made = ::mkdtemp(name);
    pv::fuzz::Require(made != nullptr, "a scratch folder");
    return fs::path(made);
  }();
  return f;
}

void write(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool wholeFrames(std::string_view content) {
  std::string_view payload;
  while (!content.empty())
    if (!ReadFrame(content, payload)) return false;
  return true;
}

void checkConsistent(const RollupSummary& s) {
  pv::fuzz::Require(s.failures <= s.count && s.valued <= s.count, "counts within the count");
  if (!s.valued) return;
  pv::fuzz::Require(s.min <= s.max, "min at most max");
  for (double q : {0.5, 0.95}) {
    const std::optional<double> v = s.Quantile(q);
    pv::fuzz::Require(v && *v >= s.min && *v <= s.max, "a quantile within min and max");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pv::fuzz::Text(data, size);
  const fs::path& base = folder();
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base / "1", ec);
  // One series, then the input as its hour file and as its minute file of a day.
  std::string series;
  std::string record = "s";
  AppendVarint(record, 1);
  record.push_back(static_cast<char>(JobKind::kPing));
  AppendVarint(record, 0);
  for (const char* text : {"1 (lab)", "h", ""}) {
    AppendVarint(record, std::string_view(text).size());
    record += text;
  }
  AppendFrame(series, record);
  write(base / "series", series);
  write(base / "1" / "h-2026", input);
  write(base / "1" / "m-2026-12-01", input);
  RollupStore store;
  pv::Result<RollupOpening> opened = store.Open(base);
  pv::fuzz::Require(opened.ok(), "a file of any content opens");
  for (const char* name : {"h-2026", "m-2026-12-01"}) {
    std::ifstream in(base / "1" / name, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pv::fuzz::Require(left.size() <= input.size() && input.substr(0, left.size()) == left, "only a tail is cut");
    pv::fuzz::Require(wholeFrames(left), "what is left is whole records");
  }
  // The year the hour file is of, and the minute file's day (the minute tier opens a file a day).
  const JobTime year = JobTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1).time_since_epoch());
  const JobTime day = JobTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch());
  for (const RollupPoint& p : store.Read(1, RollupTier::kMinute, day, day + std::chrono::hours(24)))
    checkConsistent(p.summary);
  for (RollupTier tier : {RollupTier::kHour, RollupTier::kDay})
    for (const RollupPoint& p : store.Read(1, tier, year, year + std::chrono::hours(24 * 365))) checkConsistent(p.summary);
  return 0;
}
