// Read-only archives of files built into the program (see cmake/EmbedFiles.cmake).
#pragma once

#include <ctime>
#include <span>
#include <string_view>

namespace pv {

// One file of an archive; `name` is relative to the archive root, "/"-separated ("css/x.css").
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// A set of files with one modification time (the newest of its files at build time).
// Immutable; safe to read from any thread.
struct EmbeddedArchive {
  std::span<const EmbeddedFile> files;
  std::time_t modified = 0;

  // The file with exactly this name (no leading "/"), or nullptr when there is none.
  const EmbeddedFile* Find(std::string_view name) const;
};

}  // namespace pv
