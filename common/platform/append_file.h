// A file kept open for appending, with an explicit sync: the seam under append-only logs
// (append_file_posix.cpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/base/result.h"

namespace pv {

// Move-only owner of one open file. Not thread-safe: one owner writes it.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `p` for appending, creating it with `mode` when missing. Errors: "open <p>: <reason>".
  static Result<AppendFile> Open(const std::filesystem::path& p, unsigned mode = 0600);

  // Writes all of `data` at the end of the file. A process killed after this returns leaves the
  // data in the file; a machine that loses power may not until Sync. Errors: the system's text.
  Status Append(std::string_view data);

  // Forces what was appended to the disk. Errors: the system's text.
  Status Sync();

  bool IsOpen() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace pv
