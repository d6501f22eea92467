// The registry of built-in archives.
#include "server/builtin_files.h"

#include <map>

#include "kDefaultArchive.h"

namespace pv::server {
namespace {
std::map<std::string, const EmbeddedArchive*, std::less<>> gArchives;
}  // namespace

void RegisterBuiltinArchives() { gArchives["default"] = &kDefaultArchive; }

Result<const EmbeddedArchive*> OpenArchive(std::string_view name) {
  auto it = gArchives.find(name);
  if (it == gArchives.end()) return Error{"open archive " + std::string(name) + ": not registered"};
  return it->second;
}

}  // namespace pv::server
