// The server's built-in file archives, opened by name.
#pragma once

#include <string_view>

#include "common/base/result.h"
#include "common/http/embedded_files.h"

namespace pv::server {

// The archive built into the program under `name`; the one archive is "default". Error: no
// archive has that name ("open archive <name>: not registered"). Thread-safe.
Result<const EmbeddedArchive*> OpenArchive(std::string_view name);

}  // namespace pv::server
