// Temporary folders for the kit's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pv::test {

// Makes a new folder under /tmp whose name begins with `prefix`; empty path on failure.
inline std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
}

}  // namespace pv::test
