// Whole writes to a C runtime descriptor on Windows.
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base/fd_write.h"

namespace pv {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace pv
