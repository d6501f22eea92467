// The alert targets and their checks.
#include "server/config/alert_settings.h"

#include <algorithm>

#include "common/base/text.h"
#include "common/secrets/basicauth.h"

namespace pv::server {

Result<std::string> CheckAlertURL(const std::string& text) {
  auto invalid = [](const std::string& why) { return Error{"Invalid address: " + why, ErrorKind::kInvalid}; };
  std::string url(TrimSpace(text));
  if (url.size() > 512) return invalid("longer than 512 characters");
  const std::string lower = AsciiLower(url);
  const std::size_t scheme = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
  if (scheme == 0) return invalid("it must begin with http:// or https://");
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return invalid("blanks and control characters are not allowed");
  if (url.find('#') != std::string::npos) return invalid("a fragment (#) is not allowed");
  const std::size_t hostEnd = std::min(url.find_first_of("/?", scheme), url.size());
  const std::string authority = url.substr(scheme, hostEnd - scheme);
  if (authority.find('@') != std::string::npos) return invalid("a user part (@) is not allowed");
  if (authority.empty() || authority[0] == ':') return invalid("no host");
  while (url.size() > scheme && url.back() == '/') url.pop_back();
  return url;
}

Result<std::string> SealWebhookSecret(const std::string& clear, const std::string& cryptKey) {
  if (clear.size() < kMinWebhookSecret)
    return Error{"The secret must have at least " + std::to_string(kMinWebhookSecret) + " characters",
                 ErrorKind::kInvalid};
  if (clear.size() > 256) return Error{"The secret may have at most 256 characters", ErrorKind::kInvalid};
  if (std::any_of(clear.begin(), clear.end(), [](unsigned char c) { return c < ' ' || c == 0x7f; }))
    return Error{"The secret may not hold control characters", ErrorKind::kInvalid};
  return EncryptEncoded(clear, cryptKey);
}

std::string NextAlertTargetID(AlertSettings& s) {
  auto raise = [&](const std::string& id) {
    if (std::optional<std::int64_t> n = ParseDecimalInt(id); n && *n > s.LastID) s.LastID = *n;
  };
  for (const AlertmanagerTarget& t : s.Alertmanagers) raise(t.ID);
  for (const WebhookTarget& t : s.Webhooks) raise(t.ID);
  return std::to_string(++s.LastID);
}

}  // namespace pv::server
