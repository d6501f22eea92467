// Reading a configuration file's text by the shared rules (missing, unreadable, invalid).
#include "common/secrets/config_text.h"

#include "common/platform/config_file.h"

namespace pv {

Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == ErrorKind::kMissing) return std::optional<std::string>();
  return Error{"Unable to read config.json:" + text.message()};
}

}  // namespace pv
