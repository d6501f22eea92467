// The folder of the running executable (where config.json lives).
#pragma once

#include <filesystem>

#include "common/base/result.h"

namespace pv {

// The folder holding the running executable, symbolic links resolved. Errors: the system cannot
// tell the executable's path. Thread-safe.
Result<std::filesystem::path> ExecutableFolder();

}  // namespace pv
