// Settings files beside config.json.
#include "server/config/settings_file.h"

#include "common/platform/config_file.h"

namespace pv::server {

Result<std::optional<std::string>> ReadSettingsText(const std::filesystem::path& file, const std::string& name) {
  Result<std::string> text = ReadWholeFile(file);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  // A missing file gives false with `ec` clear. A set `ec` means the check itself failed, which
  // counts as unreadable, so that defaults are not taken for a file that may exist.
  if (exists || ec) return Error{"Unable to read " + name + ":" + text.message()};
  return std::optional<std::string>();
}

Status SaveSettingsText(const std::filesystem::path& file, const std::string& name, bool& keepAside,
                        const std::string& text) {
  if (keepAside) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      Result<std::filesystem::path> aside = KeepAside(file);
      if (!aside.ok()) {
        Log("Unable to save " + name + ":" + aside.message());
        // Returning here leaves `keepAside` set and the file unwritten, so the next save tries to
        // keep the old content again.
        return Error{"Unable to save " + name + ":" + aside.message()};
      }
      Log("Kept the invalid " + name + " as " + aside->string());
    }
    // Cleared even if the write below fails, since the old content is already kept or there was
    // none.
    keepAside = false;
  }
  if (Status s = WriteFileAtomic(file, text, 0600); !s.ok()) {
    Log("Unable to save " + name + ":" + s.message());
    return Error{"Unable to save " + name + ":" + s.message()};
  }
  return {};
}

}  // namespace pv::server
