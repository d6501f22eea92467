// The parts of the file-system seam that need no system call of their own: temporary names,
// atomic replacement as stage and commit, and finding stale temporaries.
#include "common/platform/config_file.h"

#include <atomic>
#include <cstdint>
#include <random>

namespace pv {
namespace {

constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempSuffix = 6;

std::string utf8Name(const std::filesystem::path& p) {
  std::u8string name = p.filename().u8string();
  return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace

std::filesystem::path TemporaryNameFor(const std::filesystem::path& p) {
  // Process-wide so that two threads never draw the same sequence; the name only needs to be
  // free, the exclusive create decides.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t seed = std::random_device{}() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::mt19937_64 gen(seed);
  std::string suffix(kTempSuffix, 'X');
  for (char& c : suffix) c = kTempLetters[gen() % kTempLetters.size()];
  std::filesystem::path temp = p.parent_path() / ".";
  temp += p.filename();
  temp += "." + suffix;
  return temp;
}

Status WriteFileAtomic(const std::filesystem::path& p, std::string_view content, unsigned mode) {
  auto staged = StageFile(p, content, mode);
  if (!staged.ok()) return staged.error();
  return CommitStaged(*staged);
}

std::vector<std::filesystem::path> RemoveStaleTemporaries(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string entry = utf8Name(it->path());
    bool ours = false;
    for (const std::string& name : names) {
      std::string prefix = "." + name + ".";
      if (entry.size() != prefix.size() + kTempSuffix || !entry.starts_with(prefix)) continue;
      ours = std::string_view(entry).substr(prefix.size()).find_first_not_of(kTempLetters) == std::string_view::npos;
      if (ours) break;
    }
    std::error_code statError;
    if (!ours || !std::filesystem::is_regular_file(it->symlink_status(statError)) || statError) continue;
    if (RemoveFile(it->path()).ok()) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace pv
