// Temporary folders for tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace pv::test {

// Makes a new folder in the system's temporary folder whose name begins with `prefix`; empty
// path on failure.
inline std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  // A random suffix and a creation that fails when the name exists: no two callers share a folder.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
    std::filesystem::path p = base / name;
    if (std::filesystem::create_directory(p, ec)) return p;
    if (ec) return {};
  }
  return {};
}

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "pathvane-test-") : path_(MakeTempFolder(prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pv::test
