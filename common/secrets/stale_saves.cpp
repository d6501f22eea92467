// Removal of stale temporary files of the programs' own saves.
#include "common/secrets/stale_saves.h"

#include "common/base/process_log.h"
#include "common/platform/config_file.h"

namespace pv {

// Sweeps the settings folder for leftovers of config.json, secrets.json and the caller's files,
// then the current working directory for those of the two PEM files, and logs both results
// together once the sweeps are done.
void RemoveStaleSaves(const std::filesystem::path& configFolder, const std::vector<std::string>& otherFiles) {
  std::vector<std::string> names{"config.json", "secrets.json"};
  names.insert(names.end(), otherFiles.begin(), otherFiles.end());
  auto removed = RemoveStaleTemporaries(configFolder, names);
  for (const auto& p : RemoveStaleTemporaries(".", {"cert.pem", "key.pem"})) removed.push_back(p);
  for (const auto& p : removed) Log("Removed the temporary file of an interrupted save: " + p.string());
}

}  // namespace pv
