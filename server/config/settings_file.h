// A settings file of its own beside config.json (alerts.json), read and written by config.json's
// rules: a missing file is the defaults, an invalid one is logged and kept aside at the first
// save, one that cannot be read stops start-up, and every save is atomic with mode 0600.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/process_log.h"
#include "common/base/result.h"
#include "common/json/json.h"

namespace pv::server {

// The text of a settings file: nullopt when it does not exist. Errors: "Unable to read NAME:"
// and the reason, for a file that exists but cannot be read.
Result<std::optional<std::string>> ReadSettingsText(const std::filesystem::path& file, const std::string& name);

// Writes `text` to `file` atomically (mode 0600). When `keepAside` is set and the file exists it
// is first kept as NAME.invalid (or a numbered name), and `keepAside` is cleared. A failure is
// logged and returned as "Unable to save NAME:" and the reason.
Status SaveSettingsText(const std::filesystem::path& file, const std::string& name, bool& keepAside,
                        const std::string& text);

// The live copy of one settings record T and its file, behind one lock. Thread-safe.
template <class T>
class SettingsFile {
 public:
  explicit SettingsFile(std::string name) : name_(std::move(name)) {}

  // Reads the file into the live copy (see the top of this file). Start-up only. A store never
  // loaded keeps its record in memory and saves nothing.
  Status Load(const std::filesystem::path& file) {
    Result<std::optional<std::string>> text = ReadSettingsText(file, name_);
    if (!text.ok()) return text.error();
    T loaded{};
    bool keepAside = false;
    if (*text) {
      json::LenientReport report = json::DecodeLenient(**text, loaded);
      if (!report.ok) {
        Log(name_ + " is invalid" + (report.syntaxError ? std::string() : ": " + report.error));
        if (report.syntaxError) loaded = T{};
        keepAside = true;
      }
    }
    std::lock_guard lock(mu_);
    value_ = std::move(loaded);
    path_ = file;
    keepAside_ = keepAside;
    return {};
  }

  T Snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Changes the live copy and, when `change` returns true, saves it; a failed save is returned
  // and the change undone in memory. `change` must not block.
  Status Update(const std::function<bool(T&)>& change) {
    std::lock_guard lock(mu_);
    T before = value_;
    if (!change(value_)) return {};
    if (path_.empty()) return {};
    Status saved = SaveSettingsText(path_, name_, keepAside_, json::EncodeIndented(value_));
    if (!saved.ok()) value_ = std::move(before);
    return saved;
  }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  T value_{};                    // guarded by mu_
  std::filesystem::path path_;   // set at start
  bool keepAside_ = false;       // guarded by mu_
};

}  // namespace pv::server
