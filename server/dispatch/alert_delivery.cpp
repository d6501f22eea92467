// Alert delivery to Alertmanagers and webhooks.
#include "server/dispatch/alert_delivery.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "common/base/text.h"
#include "common/client/https_client.h"
#include "common/json/json.h"
#include "common/secrets/basicauth.h"

namespace pv::server {
namespace {

// Turns notices from the alert book into JSON posts and tells the book how each post went.
// DeliverDueAlerts takes what is due, groups the deliveries to Alertmanagers by target so that one
// body carries several alerts, and posts webhook deliveries one at a time with a signature. Both
// body builders go through appendAlert, so the two kinds of target get the same labels,
// annotations and times. From callFailure to the book's Finish, an empty failure text stands for
// success. The timer's tick and the book's change callback both send on the dispatcher's alert
// lane.
constexpr std::chrono::milliseconds kDeliveryLimit{5000};
constexpr const char* kAlertLane = "alerts";

std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::time_point(t.time_since_epoch())));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs with an empty value are left out, so a ping without a port gets no "port" label. The comma
// depends on what was written, not on the position, so a skipped first pair leaves no stray comma.
void appendObject(std::string& out, const Pairs& pairs) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (v.empty()) continue;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    json::AppendQuoted(out, v);
  }
  out += '}';
}

// Shifts the first byte from lower to upper case, so it must be an ASCII lower-case letter: "down"
// becomes "Down".
std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Alertmanager identifies an alert by its label set, so the end of an alert must carry the same
// labels as its start. Text that varies between sends, such as the reason, belongs in the
// annotations.
Pairs labelsOf(const AlertNotice& n) {
  if (n.test) return {{"alertname", "PathvaneTestAlert"}, {"service", "pathvane"}, {"state", "test"}};
  return {{"alertname", "PathvanePath" + capitalised(n.state)},
          {"service", "pathvane"},
          {"schedule", n.subject.schedule},
          {"type", n.subject.type},
          {"source", n.subject.source},
          {"destination", n.subject.destination},
          {"port", n.subject.port},
          {"state", n.state}};
}

Pairs annotationsOf(const AlertNotice& n) {
  if (n.test) return {{"summary", "Pathvane test alert"}, {"reason", n.reason}};
  const std::string from = n.subject.sourceName.empty() ? n.subject.source : n.subject.sourceName;
  std::string to = n.subject.destinationName.empty() ? n.subject.destination : n.subject.destinationName;
  // The port is added only when the name does not already contain it: "gw.lab" with port 443
  // becomes "gw.lab:443", and "gw.lab:443" stays as it is.
  if (!n.subject.port.empty() && to.find(':' + n.subject.port) == std::string::npos) to += ":" + n.subject.port;
  // An ended alert keeps its state in the sentence: "connect from 1 (lab) to gw.lab:443 is down no
  // longer".
  return {{"summary", n.subject.type + " from " + from + " to " + to + " is " + n.state +
                          (n.firing ? "" : " no longer")},
          {"reason", n.reason},
          {"figures", n.figures},
          {"source_name", n.subject.sourceName},
          {"destination_name", n.subject.destinationName},
          {"latest_result", n.latestAt ? timeText(*n.latestAt) : ""}};
}

// Writes members without the enclosing braces, so that WebhookBody can put its own members before
// and after them.
void appendAlert(std::string& out, const AlertNotice& n, const std::string& pageURL) {
  out += "\"labels\":";
  appendObject(out, labelsOf(n));
  out += ",\"annotations\":";
  appendObject(out, annotationsOf(n));
  // Unlike labels and annotations, these members are written even when their value is empty.
  for (const auto& [k, v] : Pairs{{"startsAt", timeText(n.startsAt)},
                                  {"endsAt", timeText(n.endsAt)},
                                  {"generatorURL", AlertLink(n, pageURL)}}) {
    out += ',';
    json::AppendQuoted(out, k);
    out += ':';
    json::AppendQuoted(out, v);
  }
}

// Gives "" only for a completed call with a 2xx status: 204 passes, while 503 gives "answered
// 503", the text that reaches the delivery log.
std::string callFailure(const client::Answer& a) {
  if (!a.ok()) return a.error;
  if (a.status < 200 || a.status > 299) return "answered " + std::to_string(a.status);
  return "";
}

client::Answer post(ServerContext& ctx, const std::string& url, bool checkCertificate, const std::string& body,
                    std::vector<std::string> headers) {
  client::Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  headers.push_back("Content-Type: application/json");
  r.headers = std::move(headers);
  r.limit = kDeliveryLimit;
  // Only the status decides the outcome, so the answer's body is not kept.
  r.keepBody = false;
  r.verifyPeer = checkCertificate;
  // Lets a stopping server break off a call instead of waiting out its limit.
  r.cancel = &ctx.stopping;
  return client::Call(r);
}

}  // namespace

std::string WebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body) {
  // The time is part of the signed text, so a changed timestamp header no longer matches the
  // signature. A receiver must compute over the exact bytes of the body, not over JSON it has
  // parsed and written again.
  const std::string signedText = std::string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac, &size);
  // HMAC sets size to the 32 bytes of SHA-256, which give 64 hex digits after the prefix.
  return "sha256=" + HexEncode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::string AlertLink(const AlertNotice& n, const std::string& pageURL) {
  return pageURL + (n.test ? std::string("/alerts") : n.subject.historyPath);
}

std::string AlertmanagerBody(const std::vector<AlertNotice>& notices, const std::string& pageURL) {
  std::string out = "[";
  for (const AlertNotice& n : notices) {
    // A size above 1 means that an element already follows the bracket. No notices give "[]".
    if (out.size() > 1) out += ',';
    out += '{';
    appendAlert(out, n, pageURL);
    out += '}';
  }
  return out + "]";
}

std::string WebhookBody(const AlertNotice& n, const std::string& pageURL) {
  std::string out = "{\"version\":\"1\",\"status\":";
  json::AppendQuoted(out, n.firing ? "firing" : "resolved");
  out += ',';
  appendAlert(out, n, pageURL);
  out += n.test ? ",\"test\":true}" : ",\"test\":false}";
  return out;
}

void DeliverDueAlerts(ServerContext& ctx) {
  const std::vector<Delivery> due = ctx.alerts.TakeDue(ToJobTime(ctx.Now()));
  if (due.empty()) return;
  // One snapshot serves the whole batch, so a settings change during the calls takes effect at the
  // next delivery run.
  const AlertSettings settings = ctx.alertSettings.Snapshot();
  // Reads the clock again for each outcome, because the calls before it may have taken seconds.
  auto finish = [&](std::uint64_t id, const std::string& failure) {
    ctx.alerts.Finish(id, failure.empty(), failure, ToJobTime(ctx.Now()));
  };

  // The pointers refer to elements of due, which must stay unchanged while the groups are in use.
  std::map<std::string, std::vector<const Delivery*>> byAlertmanager;
  for (const Delivery& d : due)
    if (d.kind == TargetKind::kAlertmanager) byAlertmanager[d.target].push_back(&d);
  for (const auto& entry : byAlertmanager) {
    const std::string& id = entry.first;
    const std::vector<const Delivery*>& group = entry.second;
    auto t = std::find_if(settings.Alertmanagers.begin(), settings.Alertmanagers.end(),
                          [&id](const AlertmanagerTarget& a) { return a.ID == id; });
    // Stands when the ID is no longer in the settings; otherwise the call's outcome replaces it,
    // and "" then means sent.
    std::string failure = "the target was removed";
    if (t != settings.Alertmanagers.end()) {
      std::vector<AlertNotice> notices;
      for (const Delivery* d : group) notices.push_back(d->notice);
      failure = callFailure(post(ctx, t->URL + "/api/v2/alerts", !t->SkipCertificateCheck, AlertmanagerBody(notices, settings.PageURL), {}));
    }
    // The group shared one call, so its deliveries succeed or fail together.
    for (const Delivery* d : group) finish(d->id, failure);
  }

  for (const Delivery& d : due) {
    if (d.kind != TargetKind::kWebhook) continue;
    auto t = std::find_if(settings.Webhooks.begin(), settings.Webhooks.end(),
                          [&](const WebhookTarget& w) { return w.ID == d.target; });
    if (t == settings.Webhooks.end()) {
      finish(d.id, "the target was removed");
      continue;
    }
    Result<std::string> secret = DecryptEncoded(t->Secret, ctx.cryptKey);
    // A failed decryption is reported for this delivery alone, and the loop goes on with the next
    // one.
    if (!secret.ok()) {
      finish(d.id, "the webhook's secret does not decrypt");
      continue;
    }
    // Built once, so that the signed bytes and the sent bytes are the same.
    const std::string body = WebhookBody(d.notice, settings.PageURL);
    // Taken anew for each attempt, so a retry carries its own time and signature.
    const std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(ctx.Now().time_since_epoch()).count());
    finish(d.id, callFailure(post(ctx, t->URL, !t->SkipCertificateCheck, body,
                                  {std::string(kWebhookTimestampHeader) + ": " + stamp,
                                   std::string(kWebhookSignatureHeader) + ": " + WebhookSignature(*secret, stamp, body),
                                   "X-Pathvane-Delivery: " + std::to_string(d.id)})));
  }
}

void RunAlertTick(ServerContext& ctx) {
  // The book moves on the caller's thread; only the sending, which blocks on the network, goes to
  // the lane.
  ctx.alerts.Tick(ctx.schedules.Snapshot(), ctx.alertSettings.Snapshot(), ToJobTime(ctx.Now()));
  (void)ctx.dispatcher.Submit(kAlertLane, [&ctx] { DeliverDueAlerts(ctx); });
}

void DeliverAlertsOnChange(ServerContext& ctx) {
  ctx.alerts.SetOnChange([&ctx] {
    (void)ctx.dispatcher.Submit(kAlertLane, [&ctx] {
      // The tick runs in the queued task, not inside the book's callback, and comes before the
      // delivery so that alerts it makes due are sent in the same task.
      ctx.alerts.Tick(ctx.schedules.Snapshot(), ctx.alertSettings.Snapshot(), ToJobTime(ctx.Now()));
      DeliverDueAlerts(ctx);
    });
  });
}

}  // namespace pv::server
