// Reading a program's config.json: a missing file told apart from one that cannot be read and
// from one whose content is not valid, the text applied with the file's lenient rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/process_log.h"
#include "common/base/result.h"
#include "common/json/json.h"

namespace pv {

// What reading config.json found.
enum class ConfigFileState {
  kRead,     // read and applied
  kMissing,  // does not exist; defaults kept
  kInvalid,  // not valid JSON (nothing applied) or a wrong-typed value (skipped)
};

// The text of config.json, or nullopt when it does not exist. Errors: it exists but cannot be
// read (permissions, a folder in its place), as "Unable to read config.json:" and the reason
// naming the path; start-up stops then, before anything is written, so that the file's content
// is never replaced by the defaults.
Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file);

// Applies config.json's text over `cfg` with the lenient rules of the file (keys in any letter
// case, unknown keys ignored, wrong-typed values skipped). Logs "config.json is missing" (no
// text) or "config.json is invalid".
template <class Config>
ConfigFileState ApplyConfigText(const std::optional<std::string>& text, Config& cfg) {
  if (!text) {
    Log("config.json is missing");
    return ConfigFileState::kMissing;
  }
  if (!json::DecodeLenient(*text, cfg).ok) {
    Log("config.json is invalid");
    return ConfigFileState::kInvalid;
  }
  return ConfigFileState::kRead;
}

// ReadConfigText, then ApplyConfigText; `cfg` is unchanged on an error.
template <class Config>
Result<ConfigFileState> ReadConfigFile(const std::filesystem::path& file, Config& cfg) {
  auto text = ReadConfigText(file);
  if (!text.ok()) return text.error();
  return ApplyConfigText(*text, cfg);
}

}  // namespace pv
