// The job store's key-to-path transform and its inverse: no key leaves the base folder, and every
// accepted key comes back from its path.
#include "fuzz/fuzz.h"
#include "server/jobs/job_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view key = pv::fuzz::Text(data, size);
  auto path = pv::server::AdvancedTransformJSON(key);
  if (!path.ok()) return 0;
  for (const std::string& part : path->folders) {
    pv::fuzz::Require(!part.empty() && part[0] != '.' && part.find('/') == std::string::npos &&
                          part.find('\0') == std::string::npos,
                      "a folder part stays inside the base folder");
  }
  pv::fuzz::Require(path->file.find('/') == std::string::npos && path->file.find('\0') == std::string::npos,
                    "the file name is one name");
  auto back = pv::server::InverseTransformJSON(*path, false);
  // The listing sees files one folder down (an agent's folder); a file directly in the base
  // folder lists as the empty key.
  if (path->folders.size() == 1) pv::fuzz::Require(back.ok() && *back == key, "the key comes back from its path");
  return 0;
}
