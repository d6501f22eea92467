// Lookup in a built-in archive.
#include "common/http/embedded_files.h"

namespace pv {

const EmbeddedFile* EmbeddedArchive::Find(std::string_view name) const {
  for (const EmbeddedFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace pv
