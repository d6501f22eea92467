// The built-in archives: a constant table of the archives the build embedded.
#include "server/builtin_files.h"

#include <string>

#include "kDefaultArchive.h"

namespace pv::server {

Result<const EmbeddedArchive*> OpenArchive(std::string_view name) {
  if (name == "default") return &kDefaultArchive;
  return Error{"open archive " + std::string(name) + ": not registered"};
}

}  // namespace pv::server
