// The running executable's folder from /proc/self/exe (Linux).
#include <system_error>

#include "common/platform/executable_folder.h"

namespace pv {

Result<std::filesystem::path> ExecutableFolder() {
  std::error_code ec;
  // The kernel's link already names the resolved file; canonical resolves any links left in it.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"readlink /proc/self/exe: " + ec.message()};
  std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
  if (ec) resolved = exe;
  return resolved.parent_path();
}

}  // namespace pv
