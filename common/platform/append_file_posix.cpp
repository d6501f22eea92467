// The append-only file on POSIX systems: open with O_APPEND, write(2), fsync(2).
#include "common/platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/base/fd_write.h"

namespace pv {

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-move would close the very descriptor it should keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { Close(); }

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Back to -1, so a second Close, or the destructor after Close, does not close a number the
  // system may have reused.
  fd_ = -1;
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& p, unsigned mode) {
  // `mode` counts only when the file is created, less the process mask; an existing file keeps its
  // bits.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error{"open " + p.string() + ": " + std::strerror(errno)};
  AppendFile f;
  f.fd_ = fd;
  return f;
}

Status AppendFile::Append(std::string_view data) {
  if (fd_ < 0) return Error{"the file is not open"};
  return WriteAll(fd_, data);
}

Status AppendFile::Sync() {
  if (fd_ < 0) return Error{"the file is not open"};
  if (::fsync(fd_) != 0) return Error{std::strerror(errno)};
  return Status::Ok();
}

}  // namespace pv
