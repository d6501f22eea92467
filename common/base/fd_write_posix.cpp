// Whole writes to a descriptor on POSIX systems.
#include "common/base/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace pv
