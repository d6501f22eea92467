// The alerts page ("/alerts": what fires now, the recent changes of paths' states, the latest
// deliveries and their counts, and the "send a test alert" button) and the alert settings
// page ("/alerts/settings": the pages' address, the Alertmanagers and the webhooks).
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"
#include "server/web/sessions.h"

namespace pv::server {

// Who may see and change where alerts go and send a test alert. The one place that decides it.
bool MayChangeAlertSettings(const Session& session);

// A list page: without a logged-in session, 403 with Location "/login".
void AlertsPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/alerts/test": queues a test alert to every target, sends it at once on the
// dispatcher, and redirects to "/alerts" with "Test alert queued for N targets" (or
// "Failed: no Alertmanager or webhook is set up").
void SendTestAlert(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/alerts/settings": the settings; webhook secrets are never shown, only that one is set.
void AlertSettingsPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/alerts/settings": the form's "action" is "pageurl" (field "url"), "addalertmanager"
// ("url"), "addwebhook" ("url", "secret"), "secret" ("id", "secret": a new secret) or "delete"
// ("id"). Saves alerts.json; a refusal or a failed save is queued as "Failed: …" and nothing
// changes. Redirects to "/alerts/settings".
void AlertSettingsAction(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
