// Deployment secrets (keys, initial passwords): from the environment, else secrets.json, else
// generated at first start and written to secrets.json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace pv {

// One wanted setting. `key` names it in secrets.json and in the result map; `envVar` is the
// environment variable that overrides the file. kHexBytes: `length` bytes written as 2*length
// hex digits; kPassword: a non-empty text, generated with `length` token characters.
struct SecretSetting {
  std::string key;
  std::string envVar;
  enum class Form { kHexBytes, kPassword } form;
  std::size_t length;
};

// The settings the programs use.
inline const SecretSetting kCryptKeySetting{"CryptKey", "PATHVANE_CRYPT_KEY", SecretSetting::Form::kHexBytes, 32};
inline const SecretSetting kSessionKeySetting{"SessionKey", "PATHVANE_SESSION_KEY", SecretSetting::Form::kHexBytes,
                                              16};
inline const SecretSetting kAdminPasswordSetting{"InitialPassword", "PATHVANE_ADMIN_PASSWORD",
                                                 SecretSetting::Form::kPassword, 16};
inline const SecretSetting kRestUserPasswordSetting{"InitialPassword", "PATHVANE_RESTUSER_PASSWORD",
                                                    SecretSetting::Form::kPassword, 16};

// The file name of the secrets file inside the settings folder.
inline constexpr const char* kSecretsFileName = "secrets.json";

// Resolves every wanted setting: a non-empty environment variable first, then the key in
// `folder`/secrets.json, else a value drawn from the secure random source; generated values are
// added to secrets.json (other keys kept) in one atomic write with mode 0600. Returns key ->
// value, hex settings decoded to raw bytes. Errors (nothing written): a malformed value, naming
// the setting and its source; a secrets.json that is not a JSON object of texts; a failed write.
// A generated password is never logged; the log line names the file only. Not thread-safe
// (start-up only: reads the environment).
Result<std::map<std::string, std::string>> LoadDeploymentSettings(const std::filesystem::path& folder,
                                                                  const std::vector<SecretSetting>& wanted);

}  // namespace pv
