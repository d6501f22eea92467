// Where alerts go: the Alertmanagers and webhooks kept in "alerts.json" beside config.json,
// and the rules of their values. Webhook secrets are stored sealed, as the agents' tokens are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "server/config/settings_file.h"

namespace pv::server {

struct AlertmanagerTarget {
  std::string ID;
  std::string URL;  // the Alertmanager's base address ("http://am.lab:9093"); alerts go to URL + "/api/v2/alerts"
  // An https target's certificate is checked against the system's authorities unless this is
  // set (a private service with a self-signed certificate).
  bool SkipCertificateCheck = false;
};
constexpr auto jsonFields(const AlertmanagerTarget*) {
  using S = AlertmanagerTarget;
  return std::make_tuple(json::field("ID", &S::ID), json::field("URL", &S::URL),
                         json::field("SkipCertificateCheck", &S::SkipCertificateCheck));
}

struct WebhookTarget {
  std::string ID;
  std::string URL;     // where each alert is posted
  std::string Secret;  // "{CRYPT}…": the sealed key of the signature header
  bool SkipCertificateCheck = false;  // as for an Alertmanager
};
constexpr auto jsonFields(const WebhookTarget*) {
  using S = WebhookTarget;
  return std::make_tuple(json::field("ID", &S::ID), json::field("URL", &S::URL), json::field("Secret", &S::Secret),
                         json::field("SkipCertificateCheck", &S::SkipCertificateCheck));
}

struct AlertSettings {
  // The address people open the server's pages at ("https://pathvane.lab:8443"); the alerts'
  // links to a path's history start with it. Empty: the links are paths alone.
  std::string PageURL;
  std::int64_t LastID = 0;  // targets' IDs only grow
  std::vector<AlertmanagerTarget> Alertmanagers;
  std::vector<WebhookTarget> Webhooks;
};
constexpr auto jsonFields(const AlertSettings*) {
  using S = AlertSettings;
  return std::make_tuple(json::field("PageURL", &S::PageURL), json::field("LastID", &S::LastID),
                         json::field("Alertmanagers", &S::Alertmanagers), json::field("Webhooks", &S::Webhooks));
}

using AlertSettingsStore = SettingsFile<AlertSettings>;

// The shortest webhook secret accepted, in characters.
inline constexpr std::size_t kMinWebhookSecret = 16;

// The address of a target or of the pages, checked: "http://" or "https://", a host, an
// optional port and path, no blanks, control characters, user part or fragment, at most 512
// characters; a trailing "/" is dropped. Errors (kInvalid): "Invalid address: …" with why.
Result<std::string> CheckAlertURL(const std::string& text);

// A webhook secret as typed, checked (at least kMinWebhookSecret characters, no control
// characters, at most 256) and sealed under `cryptKey`. Errors (kInvalid) say why.
Result<std::string> SealWebhookSecret(const std::string& clear, const std::string& cryptKey);

// The next free target ID of `s`, counted on from LastID and every ID in use.
std::string NextAlertTargetID(AlertSettings& s);

}  // namespace pv::server
