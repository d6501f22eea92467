// Clearing away what interrupted saves of the programs' own files left behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pv {

// Removes the temporary files that a save killed half-way leaves: ".config.json.XXXXXX",
// ".secrets.json.XXXXXX" and those of the program's `otherFiles` (the server's schedules.json) in
// `configFolder`, ".cert.pem.XXXXXX" and ".key.pem.XXXXXX" in the working folder (six letters or
// digits; nothing else is touched). Logs each file removed. Called at start, before anything is
// written.
void RemoveStaleSaves(const std::filesystem::path& configFolder, const std::vector<std::string>& otherFiles = {});

}  // namespace pv
