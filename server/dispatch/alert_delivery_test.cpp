// Alert delivery over loopback: a webhook receiver that checks each post's signature sees the
// alert, is tried again after the back-off while it refuses, and takes it at last; a receiver
// whose certificate cannot be checked is refused unless the target says not to check; and the
// Alertmanager body carries the labels and the history link.
#include "server/dispatch/alert_delivery.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/secrets/basicauth.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono;

// Runs the delivery code against a real HTTPS server on loopback and a clock that the tests move
// by hand. Receiver records each post and whether its signature matches, and can refuse the first
// few with 503. Fixture holds the server context, replaces its clock and adds webhook targets. The
// tests queue a test alert, call DeliverDueAlerts directly instead of through the dispatcher, and
// then compare what arrived with the book's delivery log. The Alertmanager body is checked as
// text, without a network call.
struct Receiver {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<bool> signedRight;
  int refuse = 0;  // answer 503 to this many posts first
  std::unique_ptr<HttpsServer> server;

  explicit Receiver(const std::filesystem::path& dir, const std::string& secret) {
    auto started = test::StartLoopbackHttps(dir, "hook", [this, secret](http::ResponseWriter& w, http::Request& r) {
      Result<http::Body> body = r.readBody(1 << 20);
      // The handler runs on the server's side while the test reads the same members, so both take
      // this lock. The body is read before it, so a slow post does not hold up posts().
      std::lock_guard lock(mu);
      const std::string text = body.ok() ? body->data : "";
      bodies.push_back(text);
      const std::string stamp = r.headers.get(kWebhookTimestampHeader);
      const std::string given = r.headers.get(kWebhookSignatureHeader);
      // Computes the signature again from the received timestamp and body, as a real receiver
      // would. This comes before the refusal, so refused posts are recorded as well.
      signedRight.push_back(!stamp.empty() && ConstantTimeEquals(given, WebhookSignature(secret, stamp, text)));
      if (refuse > 0) {
        --refuse;
        w.writeHeader(503);
        return;
      }
      w.writeHeader(204);
    });
    EXPECT_TRUE(started.ok()) << started.message();
    if (started.ok()) server = std::move(*started);
  }
  std::size_t posts() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

struct Fixture {
  test::TestServer server;
  // Bound to the context inside server, which must therefore be declared, and so constructed,
  // first.
  server::ServerContext& ctx = *server.ctx;
  system_clock::time_point now = system_clock::now();
  // The context reads the time through this object, so time stands still until a test changes now.
  // The lambda holds this, so the fixture must not be copied or moved.
  Fixture() { ctx.now = [this] { return now; }; }

  // The secret is sealed with the context's key because delivery decrypts it before signing. A
  // failed ASSERT here ends only this helper, not the calling test.
  void addWebhook(const std::string& url, const std::string& secret, bool skipCheck) {
    ASSERT_TRUE(ctx.alertSettings
                    .Update([&](AlertSettings& s) {
                      s.Webhooks.push_back({NextAlertTargetID(s), url, *SealWebhookSecret(secret, ctx.cryptKey), skipCheck});
                      return true;
                    })
                    .ok());
  }
};

TEST(AlertDelivery, AWebhookIsSignedAndTriedAgainWhileItRefuses) {
  const std::string secret = "a-secret-of-the-receiver";
  Fixture f;
  Receiver hook(f.server.folder.path(), secret);
  // The first two posts get 503 and the third gets 204.
  hook.refuse = 2;
  // The certificate check is skipped, since the receiver's certificate would not pass it and
  // nothing would arrive.
  f.addWebhook("https://127.0.0.1:" + std::to_string(hook.server->port()) + "/hook", secret, true);
  f.ctx.alerts.QueueTest(f.ctx.alertSettings.Snapshot(), ToJobTime(f.now));

  DeliverDueAlerts(f.ctx);
  EXPECT_EQ(hook.posts(), 1u);
  EXPECT_EQ(f.ctx.alerts.DeliveryLog().front().outcome, "retry");
  EXPECT_EQ(f.ctx.alerts.DeliveryLog().front().detail, "answered 503; next try in 15 s");
  // At 14 s the 15 s back-off still runs, so nothing is due; one more second makes the second
  // attempt due.
  f.now += seconds(14);
  DeliverDueAlerts(f.ctx);
  EXPECT_EQ(hook.posts(), 1u) << "not before its back-off";
  f.now += seconds(1);
  DeliverDueAlerts(f.ctx);
  EXPECT_EQ(hook.posts(), 2u);
  // The second wait is 30 s, so the third attempt comes 45 s after the first.
  f.now += seconds(30);
  DeliverDueAlerts(f.ctx);
  EXPECT_EQ(hook.posts(), 3u);
  EXPECT_EQ(f.ctx.alerts.DeliveryLog().front().outcome, "sent");
  EXPECT_EQ(f.ctx.alerts.Queued(), 0u);
  // The webhook is the only target, so index 1 holds its two retries and its one success.
  EXPECT_EQ(f.ctx.alerts.Counts().retried[1], 2u);
  EXPECT_EQ(f.ctx.alerts.Counts().sent[1], 1u);

  // Taken only after the last posts() call, which locks the same non-recursive mutex and would
  // otherwise deadlock.
  std::lock_guard lock(hook.mu);
  // Three posts with three timestamps, at 0, 15 and 45 s, and each signature matches its own
  // timestamp.
  EXPECT_EQ(hook.signedRight, (std::vector<bool>{true, true, true}));
  EXPECT_NE(hook.bodies[0].find("\"status\":\"firing\""), std::string::npos) << hook.bodies[0];
  EXPECT_NE(hook.bodies[0].find("\"alertname\":\"PathvaneTestAlert\""), std::string::npos);
  EXPECT_NE(hook.bodies[0].find("\"test\":true"), std::string::npos);
  // A body signed under another secret does not check.
  EXPECT_FALSE(ConstantTimeEquals(WebhookSignature("another-secret-entirely", "1", hook.bodies[0]),
                                  WebhookSignature(secret, "1", hook.bodies[0])));
}

TEST(AlertDelivery, ACertificateThatCannotBeCheckedIsRefusedUnlessTheTargetSaysSo) {
  const std::string secret = "a-secret-of-the-receiver";
  Fixture f;
  Receiver hook(f.server.folder.path(), secret);
  // The last argument keeps the certificate check on, the one difference from the webhook in the
  // test above.
  f.addWebhook("https://127.0.0.1:" + std::to_string(hook.server->port()) + "/hook", secret, false);
  f.ctx.alerts.QueueTest(f.ctx.alertSettings.Snapshot(), ToJobTime(f.now));
  DeliverDueAlerts(f.ctx);
  EXPECT_EQ(hook.posts(), 0u) << "the handshake fails before anything is posted";
  // A failed handshake is queued for another try just like a refusing status.
  EXPECT_EQ(f.ctx.alerts.DeliveryLog().front().outcome, "retry");
  EXPECT_NE(f.ctx.alerts.DeliveryLog().front().detail.find("certificate"), std::string::npos)
      << f.ctx.alerts.DeliveryLog().front().detail;
}

TEST(AlertDelivery, TheAlertmanagerBodyCarriesLabelsAnnotationsTimesAndTheHistoryLink) {
  AlertNotice n;
  // The destination name has no port, so the summary must gain ":443" from the port field.
  n.subject = {.schedule = "3", .type = "connect", .source = "1", .destination = "gw.lab", .port = "443",
               .sourceName = "1 (lab)", .destinationName = "gw.lab", .historyPath = "/history?type=connect&source=1&host=gw.lab&port=443"};
  n.state = "down";
  n.startsAt = *ParseJobTime("2026-12-18T10:00:00Z");
  n.endsAt = *ParseJobTime("2026-12-18T10:04:00Z");
  n.reason = "connection refused";
  const std::string body = AlertmanagerBody({n}, "https://pv.lab:8443");
  for (const char* part :
       {R"([{"labels":{"alertname":"PathvanePathDown","service":"pathvane","schedule":"3","type":"connect","source":"1","destination":"gw.lab","port":"443","state":"down"})",
        R"("summary":"connect from 1 (lab) to gw.lab:443 is down")", R"("reason":"connection refused")",
        R"("generatorURL":"https://pv.lab:8443/history?type=connect\u0026source=1\u0026host=gw.lab\u0026port=443"}])"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
  // The notice sets no figures, and appendObject drops pairs whose value is empty.
  EXPECT_EQ(body.find("figures"), std::string::npos) << "empty annotations are left out";
}

}  // namespace
}  // namespace pv::server
