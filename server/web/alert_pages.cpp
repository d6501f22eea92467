// The alerts page and the alert settings page.
#include "server/web/alert_pages.h"

#include <algorithm>

#include "common/base/process_log.h"
#include "server/dispatch/alert_delivery.h"
#include "server/jobs/staleness.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {
namespace {

// One firing path as display text, filled in by AlertsPage.
struct FiringRow {
  std::string State;
  std::string Test;
  std::string Since;
  // Time from Since to the moment of the request.
  std::string For;
  std::string Reason;
  std::string Figures;
  std::string History;
  // How many results in a row raise the alert: an alertAfter of 3 reads "3 in a row".
  std::string Rule;
};
// The unnamed pointer only picks the overload by type and is never read. The quoted names are
// separate from the C++ members, so renaming a member does not change the name the data goes out
// under.
constexpr auto jsonFields(const FiringRow*) {
  using S = FiringRow;
  using json::field;
  return std::make_tuple(field("State", &S::State), field("Test", &S::Test), field("Since", &S::Since),
                         field("For", &S::For), field("Reason", &S::Reason), field("Figures", &S::Figures),
                         field("History", &S::History), field("Rule", &S::Rule));
}

// One change of a path's state. Reason holds the change's figures when it came without a reason.
struct ChangeRow {
  std::string At;
  std::string Test;
  std::string From;
  std::string To;
  std::string Reason;
  std::string History;
};
constexpr auto jsonFields(const ChangeRow*) {
  using S = ChangeRow;
  using json::field;
  return std::make_tuple(field("At", &S::At), field("Test", &S::Test), field("From", &S::From), field("To", &S::To),
                         field("Reason", &S::Reason), field("History", &S::History));
}

// One entry of the delivery log. Target starts with the kind of receiver, as in "Webhook "
// followed by the entry's target.
struct DeliveryRow {
  std::string At;
  std::string Target;
  std::string Alert;
  std::string Outcome;
  std::string Detail;
  std::string Attempt;
};
constexpr auto jsonFields(const DeliveryRow*) {
  using S = DeliveryRow;
  using json::field;
  return std::make_tuple(field("At", &S::At), field("Target", &S::Target), field("Alert", &S::Alert),
                         field("Outcome", &S::Outcome), field("Detail", &S::Detail), field("Attempt", &S::Attempt));
}

// Totals for one kind of target. AlertsPage fills this by position, so the order of the members
// must stay Kind, Sent, Retried, Dropped; all four are strings and a swap would still compile.
struct CountRow {
  std::string Kind;
  std::string Sent;
  std::string Retried;
  std::string Dropped;
};
constexpr auto jsonFields(const CountRow*) {
  using S = CountRow;
  using json::field;
  return std::make_tuple(field("Kind", &S::Kind), field("Sent", &S::Sent), field("Retried", &S::Retried),
                         field("Dropped", &S::Dropped));
}

struct AlertsPagedata {
  pageInfo Pageinfo;
  std::vector<FiringRow> Firing;
  std::vector<ChangeRow> Changes;
  std::vector<DeliveryRow> Deliveries;
  std::vector<CountRow> Counts;
  std::string Queued;
  // Result of MayChangeAlertSettings for this session, the same rule the settings handlers apply.
  bool MaySettle = false;
  // True when neither an Alertmanager nor a webhook is set up, the case in which SendTestAlert
  // refuses.
  bool NoTargets = false;
};
constexpr auto jsonFields(const AlertsPagedata*) {
  using S = AlertsPagedata;
  using json::field;
  return std::make_tuple(field("Pageinfo", &S::Pageinfo), field("Firing", &S::Firing), field("Changes", &S::Changes),
                         field("Deliveries", &S::Deliveries), field("Counts", &S::Counts), field("Queued", &S::Queued),
                         field("MaySettle", &S::MaySettle), field("NoTargets", &S::NoTargets));
}

// An Alertmanager or a webhook in one common shape, filled by position. It has no member for the
// secret, so a webhook's secret cannot reach the template through it.
struct TargetRow {
  std::string ID;
  std::string Kind;
  std::string URL;
  bool Webhook = false;
  // Carries the target's SkipCertificateCheck setting.
  bool Unchecked = false;
};
constexpr auto jsonFields(const TargetRow*) {
  using S = TargetRow;
  using json::field;
  return std::make_tuple(field("ID", &S::ID), field("Kind", &S::Kind), field("URL", &S::URL),
                         field("Webhook", &S::Webhook), field("Unchecked", &S::Unchecked));
}

struct SettingsPagedata {
  pageInfo Pageinfo;
  std::string PageURL;
  std::vector<TargetRow> Targets;
};
constexpr auto jsonFields(const SettingsPagedata*) {
  using S = SettingsPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("PageURL", &S::PageURL),
                         json::field("Targets", &S::Targets));
}

// Rebuilds the time as a system_clock point from its distance to the epoch, which is right only as
// long as JobTime counts from the same epoch as system_clock.
std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::time_point(t.time_since_epoch())));
}

// Names a test by its type and its two ends, preferring the display names and falling back to the
// raw source and destination where a name is empty.
std::string testText(const AlertSubject& s) {
  const std::string from = s.sourceName.empty() ? s.source : s.sourceName;
  std::string to = s.destinationName.empty() ? s.destination : s.destinationName;
  // The port is added only when the destination does not show it yet: with port 443, "db.lab"
  // becomes "db.lab:443" and "db.lab:443" stays as it is.
  if (!s.port.empty() && to.find(':' + s.port) == std::string::npos) to += ":" + s.port;
  return s.type + " · " + from + " → " + to;
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// The settings pages answer only those MayChangeAlertSettings admits; others get the list-page rule.
bool admitted(http::ResponseWriter& w, const Session& session) {
  // The login check comes first so that an anonymous client gets the answer pointing to "/login"
  // and not the bare "Forbidden". After false the response is already written, and the caller must
  // return without writing more.
  if (!RequireLoggedIn(w, session)) return false;
  if (MayChangeAlertSettings(session)) return true;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(403);
  w.write("Forbidden\n");
  return false;
}

}  // namespace

bool MayChangeAlertSettings(const Session& session) {
  // Every logged-in user for now; administrators only once users have roles.
  auto it = session.values.find("authenticated");
  // A missing value, a value of another type and false all mean no. The type is tested before
  // std::get, which would throw on a mismatch.
  return it != session.values.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

void AlertsPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Result<PageTemplates> set = LoadPageOrAbort(w, Page::Alerts);
  // The failure has been answered by then, so nothing more may be written. Past this line *set is
  // valid for FinishLoggedInPage.
  if (!set.ok()) return;
  AlertsPagedata data;
  data.Pageinfo = InitialPageInfo(Page::Alerts);
  if (!RequireLoggedIn(w, session)) return;
  // Read once, so that every age in the table is measured against the same moment.
  const JobTime now = ToJobTime(ctx.Now());
  for (const FiringPath& f : ctx.alerts.Firing()) {
    data.Firing.push_back({.State = std::string(PathStateName(f.state)),
                           .Test = testText(f.subject),
                           .Since = timeText(f.since),
                           .For = AgeText(now - f.since),
                           .Reason = f.reason,
                           .Figures = f.figures,
                           .History = f.subject.historyPath,
                           .Rule = std::to_string(f.alertAfter) + " in a row"});
  }
  for (const AlertChange& c : ctx.alerts.Changes()) {
    data.Changes.push_back({.At = timeText(c.at),
                            .Test = testText(c.subject),
                            .From = std::string(PathStateName(c.from)),
                            .To = std::string(PathStateName(c.to)),
                            .Reason = c.reason.empty() ? c.figures : c.reason,
                            .History = c.subject.historyPath});
  }
  for (const DeliveryLogEntry& e : ctx.alerts.DeliveryLog()) {
    data.Deliveries.push_back({.At = timeText(e.at),
                               .Target = (e.kind == TargetKind::kAlertmanager ? "Alertmanager " : "Webhook ") + e.target,
                               .Alert = e.alert,
                               .Outcome = e.outcome,
                               .Detail = e.detail,
                               .Attempt = std::to_string(e.attempt)});
  }
  const DeliveryCounts counts = ctx.alerts.Counts();
  // The enum value doubles as the index into the count arrays, and this list fixes the order of
  // the rows. A further kind of target would show no counts until it is added here.
  for (TargetKind k : {TargetKind::kAlertmanager, TargetKind::kWebhook}) {
    const int i = static_cast<int>(k);
    data.Counts.push_back({k == TargetKind::kAlertmanager ? "Alertmanagers" : "Webhooks", count(counts.sent[i]),
                           count(counts.retried[i]), count(counts.dropped[i])});
  }
  data.Queued = std::to_string(ctx.alerts.Queued());
  data.MaySettle = MayChangeAlertSettings(session);
  const AlertSettings settings = ctx.alertSettings.Snapshot();
  data.NoTargets = settings.Alertmanagers.empty() && settings.Webhooks.empty();
  FinishLoggedInPage(ctx, w, session, *set, data);
}

// Queues the test alert and answers without waiting for its delivery; the outcome appears later in
// the delivery log on the alerts page.
void SendTestAlert(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  if (!admitted(w, session)) return;
  // One snapshot serves the count, the check for no targets and the queueing, so the number in the
  // message matches the settings the test was queued with, even if someone edits them meanwhile.
  const AlertSettings settings = ctx.alertSettings.Snapshot();
  const std::size_t targets = settings.Alertmanagers.size() + settings.Webhooks.size();
  if (targets == 0) return FlashAndRedirect(ctx, w, session, "Failed: no Alertmanager or webhook is set up", "/alerts");
  // Queued before the job is submitted, because the job delivers what is due and would otherwise
  // find no test alert. The job keeps a reference to ctx, which must outlive it.
  ctx.alerts.QueueTest(settings, ToJobTime(ctx.Now()));
  (void)ctx.dispatcher.Submit("alerts", [&ctx] { DeliverDueAlerts(ctx); });
  Log("Test alert queued for " + std::to_string(targets) + " targets");
  FlashAndRedirect(ctx, w, session,
                   "Test alert queued for " + std::to_string(targets) + (targets == 1 ? " target" : " targets") +
                       "; its delivery shows below",
                   "/alerts");
}

void AlertSettingsPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Result<PageTemplates> set = LoadPageOrAbort(w, Page::AlertSettings);
  if (!set.ok()) return;
  // Checked before the settings are read, so a refused session gets none of the addresses.
  if (!admitted(w, session)) return;
  SettingsPagedata data;
  data.Pageinfo = InitialPageInfo(Page::AlertSettings);
  const AlertSettings s = ctx.alertSettings.Snapshot();
  data.PageURL = s.PageURL;
  // The snapshot holds the webhook secrets too. Only ID, address and certificate choice are copied
  // into the rows, with the Alertmanagers first and the webhooks after them.
  for (const AlertmanagerTarget& t : s.Alertmanagers)
    data.Targets.push_back({t.ID, "Alertmanager", t.URL, false, t.SkipCertificateCheck});
  for (const WebhookTarget& t : s.Webhooks) data.Targets.push_back({t.ID, "Webhook", t.URL, true, t.SkipCertificateCheck});
  FinishLoggedInPage(ctx, w, session, *set, data);
}

// Runs one settings action inside Update and turns every outcome into a message for the next page.
// The callback edits the settings it is handed and returns false to refuse; both kinds of result
// leave it through message and failure.
void AlertSettingsAction(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  if (!admitted(w, session)) return;
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  const std::string action = form.Get("action");
  const std::string id = form.Get("id");
  std::string message;
  // Stays empty on success. Any text here replaces message in the answer.
  std::string failure;
  Status saved = ctx.alertSettings.Update([&](AlertSettings& s) {
    // Both helpers store their reason in failure before returning nullopt, so a branch that gets
    // no value only has to return false.
    auto checkedURL = [&]() -> std::optional<std::string> {
      Result<std::string> url = CheckAlertURL(form.Get("url"));
      if (url.ok()) return *url;
      failure = url.message();
      return std::nullopt;
    };
    // Seals the submitted secret with the server's key, so the plain text is never put into the
    // settings.
    auto sealed = [&]() -> std::optional<std::string> {
      Result<std::string> secret = SealWebhookSecret(form.Get("secret"), ctx.cryptKey);
      if (secret.ok()) return *secret;
      failure = secret.message();
      return std::nullopt;
    };
    if (action == "pageurl") {
      // An empty address is a valid choice here and removes the page address. The actions that add
      // a target send an empty one through CheckAlertURL like any other.
      if (form.Get("url").empty()) {
        s.PageURL.clear();
      } else if (std::optional<std::string> url = checkedURL()) {
        s.PageURL = *url;
      } else {
        return false;
      }
      message = "Page address saved";
    } else if (action == "addalertmanager") {
      std::optional<std::string> url = checkedURL();
      if (!url) return false;
      // The box counts as ticked only when the field is exactly "on"; browsers leave an unticked
      // box out of the form.
      s.Alertmanagers.push_back({NextAlertTargetID(s), *url, form.Get("skipcheck") == "on"});
      message = "Alertmanager added";
    } else if (action == "addwebhook") {
      std::optional<std::string> url = checkedURL();
      if (!url) return false;
      // Address and secret are both checked before the webhook is appended, so a refusal never
      // leaves a half-filled entry behind. When both are bad, the address is the one reported.
      std::optional<std::string> secret = sealed();
      if (!secret) return false;
      s.Webhooks.push_back({NextAlertTargetID(s), *url, *secret, form.Get("skipcheck") == "on"});
      message = "Webhook added";
    } else if (action == "secret") {
      // Only webhooks are searched, so the ID of an Alertmanager is answered with "Invalid
      // webhook".
      auto it = std::find_if(s.Webhooks.begin(), s.Webhooks.end(), [&](const WebhookTarget& t) { return t.ID == id; });
      // The comma expression records the reason and then yields false as the callback's result.
      if (it == s.Webhooks.end()) return (failure = "Invalid webhook", false);
      std::optional<std::string> secret = sealed();
      if (!secret) return false;
      it->Secret = *secret;
      message = "Webhook secret replaced";
    } else if (action == "delete") {
      // The form does not say which kind of target it means, so the ID is erased from both lists
      // and the total shows whether anything matched. With two targets and an unknown ID, the
      // total stays 2 and the action is refused.
      const std::size_t before = s.Alertmanagers.size() + s.Webhooks.size();
      std::erase_if(s.Alertmanagers, [&](const AlertmanagerTarget& t) { return t.ID == id; });
      std::erase_if(s.Webhooks, [&](const WebhookTarget& t) { return t.ID == id; });
      if (s.Alertmanagers.size() + s.Webhooks.size() == before) return (failure = "Invalid target", false);
      message = "Target deleted";
    } else {
      failure = "Invalid action";
      return false;
    }
    return true;
  });
  // The callback has already set a success text when the save fails, so the save's error must go
  // into failure to override it. "Webhook added" then becomes "Failed: " and the error.
  if (!saved.ok()) failure = saved.message();
  if (!failure.empty()) message = "Failed: " + failure;
  // The secret is never part of the line: only what was done and to which target.
  Log("Alert settings " + action + (id.empty() ? "" : " " + id) + ": " + message);
  FlashAndRedirect(ctx, w, session, message, "/alerts/settings");
}

}  // namespace pv::server
