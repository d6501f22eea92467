// The server's built-in file archives, registered by name at start-up and opened by name.
#pragma once

#include <string>
#include <string_view>

#include "common/http/embedded_files.h"
#include "common/base/result.h"

namespace pv::server {

// Registers the archive built into the program under the name "default". Start-up only.
void RegisterBuiltinArchives();

// The archive registered under `name`. Error: no archive has that name
// ("open archive <name>: not registered"). Thread-safe once registration is done.
Result<const EmbeddedArchive*> OpenArchive(std::string_view name);

}  // namespace pv::server
