// POSIX file-system seam: reading whole files, replacing them atomically (temp file, fsync,
// rename), writing files with permission bits and keeping files aside.
#include "common/platform/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/fd_write.h"

namespace pv {
namespace {

Error sysError(const char* op, const std::filesystem::path& p, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kMissing : (err == EACCES || err == EPERM) ? ErrorKind::kDenied
                                                                                         : ErrorKind::kFailed;
  return Error{std::string(op) + " " + p.string() + ": " + std::strerror(err), kind};
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  if (Status s = WriteAll(fd, data); !s.ok()) return Error{"write " + p.string() + ": " + s.message()};
  return {};
}

}  // namespace

namespace {

// rename that refuses to replace an existing `to`; falls back to a checked rename where the
// file system lacks RENAME_NOREPLACE.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return sysError("open", p, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", p, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

namespace {

}  // namespace

void SyncFolder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

Result<StagedFile> StageFile(const std::filesystem::path& p, std::string_view content, unsigned mode, ModeRule rule) {
  StagedFile staged{{}, p};
  Fd f;
  for (int attempt = 0; f.fd < 0; ++attempt) {
    staged.temp = TemporaryNameFor(p);
    // A new file gets `mode` less the process mask; kExact re-applies the bits below.
    f.fd = ::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (f.fd < 0 && (errno != EEXIST || attempt >= 100)) return sysError("create temporary file for", p, errno);
  }
  auto fail = [&](Error e) -> Result<StagedFile> {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(staged.temp.c_str());
    return e;
  };
  if (rule == ModeRule::kExact && ::fchmod(f.fd, static_cast<mode_t>(mode)) != 0)
    return fail(sysError("chmod", staged.temp, errno));
  if (Status s = writeAll(f.fd, content, staged.temp); !s.ok()) return fail(s.error());
  if (::fsync(f.fd) != 0) return fail(sysError("sync", staged.temp, errno));
  if (::close(f.release()) != 0) return fail(sysError("close", staged.temp, errno));
  return staged;
}

Status CommitStaged(const StagedFile& f, FolderSync sync) {
  if (::rename(f.temp.c_str(), f.final.c_str()) != 0) {
    Error e = sysError("rename", f.temp, errno);
    ::unlink(f.temp.c_str());
    return e;
  }
  // Make the rename itself durable; a failure here leaves the new content in place.
  if (sync == FolderSync::kNow) SyncFolder(f.final.parent_path());
  return {};
}

void DiscardStaged(const StagedFile& f) { ::unlink(f.temp.c_str()); }

Status RemoveFile(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p, errno);
  return {};
}

Result<std::filesystem::path> KeepAside(const std::filesystem::path& p) {
  std::filesystem::path target = p.string() + ".invalid";
  for (int n = 1; renameNoReplace(p, target) != 0; ++n) {
    if (errno != EEXIST) return sysError("rename", p, errno);
    target = p.string() + ".invalid." + std::to_string(n);
  }
  return target;
}

}  // namespace pv
