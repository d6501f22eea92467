// The delivery of alerts: the Alertmanager API v2 body (POST /api/v2/alerts), the plain JSON
// webhook with its signature, and the alert tick that moves the book and sends what is due.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/context/server_context.h"

namespace pv::server {

// The headers of a signed webhook: the time of signing in seconds since 1970, and
// "sha256=" followed by the hex HMAC-SHA256, under the webhook's secret, of that time, ".",
// and the body.
inline constexpr const char* kWebhookTimestampHeader = "X-Pathvane-Timestamp";
inline constexpr const char* kWebhookSignatureHeader = "X-Pathvane-Signature";
std::string WebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body);

// The link of a notice: `pageURL` (may be empty) and the pair's history path; the alerts page
// for a test alert.
std::string AlertLink(const AlertNotice& n, const std::string& pageURL);

// The body Alertmanager takes at /api/v2/alerts: one element per notice with its labels
// (alertname, service, schedule, type, source, destination, port for connect, state), its
// annotations (summary, reason, figures, names, latest result), startsAt, endsAt and
// generatorURL (AlertLink).
std::string AlertmanagerBody(const std::vector<AlertNotice>& notices, const std::string& pageURL);

// The webhook body: {"version":"1","status":"firing" or "resolved", then the same labels,
// annotations, times and link as Alertmanager gets, and "test"}.
std::string WebhookBody(const AlertNotice& n, const std::string& pageURL);

// Sends every delivery that is due now: one call per Alertmanager with all of its alerts, one
// per webhook delivery (5 s each); each outcome goes back to the book. Blocks for the calls.
void DeliverDueAlerts(ServerContext& ctx);

// The alert part of the job timer's tick: the book follows the schedules, the clock and the
// settings, then the due deliveries are sent on the dispatcher (lane "alerts", so that a slow
// target never holds the timer).
void RunAlertTick(ServerContext& ctx);

// Lets every change of a path's state be told at once: the book's change runs an alert tick on
// the dispatcher (lane "alerts"). Start-up only, once.
void DeliverAlertsOnChange(ServerContext& ctx);

}  // namespace pv::server
