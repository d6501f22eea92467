// Helpers for the server's tests: a context of their own over a temporary job folder, requests
// built in memory, and the flash messages an answer saved into its session cookie.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/http/http.h"
#include "common/http/https_server.h"
#include "common/secrets/certs.h"
#include "common/testing/loopback_https.h"
#include "common/testing/temp_folder.h"
#include "server/context/caller.h"
#include "server/context/server_context.h"
#include "server/web/page_render.h"
#include "server/web/sessions.h"

namespace pv::test {

inline const std::string kContextSessionKey(16, 'p');
inline const std::string kContextCryptKey(32, 'k');

// A context with `agents` registered (no config.json is written), its job store in a temporary
// folder removed with it, and fixed keys.
struct TestServer {
  explicit TestServer(std::vector<server::Agent> agents = {}, server::ContextSettings settings = {})
      : folder("pv-server-test-"), ctx(withJobs(std::move(settings), folder.path() / "jobs")) {
    server::Configuration cfg;
    cfg.Agents = std::move(agents);
    ctx->config.Install(std::move(cfg), "", server::ConfigFileState::kRead);
    ctx->sessionKey = kContextSessionKey;
    ctx->cryptKey = kContextCryptKey;
    ctx->AttachIndex();
  }

  TempFolder folder;
  std::unique_ptr<server::ServerContext> ctx;

 private:
  static std::unique_ptr<server::ServerContext> withJobs(server::ContextSettings s, std::filesystem::path jobs) {
    s.jobsFolder = std::move(jobs);
    return std::make_unique<server::ServerContext>(std::move(s));
  }
};

// An HTTPS server on 127.0.0.1 and a free port with a certificate of its own (files `name`-cert.pem
// and `name`-key.pem in `dir`), answering with `handler`: a stand-in agent.
inline Result<std::unique_ptr<HttpsServer>> StartLoopbackHttps(const std::filesystem::path& dir, const std::string& name,
                                                               http::Handler handler) {
  Result<ServerSettings> s = LoopbackHttpsSettings(dir, name);
  if (!s.ok()) return s.error();
  return HttpsServer::Start(*s, std::move(handler));
}

// A request for `target` ("/path?query"), with a url-encoded `body` for POST.
inline http::Request FormRequest(const std::string& method, const std::string& target, const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) r.rawQuery = target.substr(target.find('?') + 1);
  if (!body.empty()) {
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    r.bodyReader = [body](std::size_t) { return Result<http::Body>(http::Body{body, false}); };
  }
  return r;
}

// The Cookie header value of a browser logged in as `user` on `ctx`: a session opened in the
// context's table, as the login page opens one, and its cookie stamped ctx.now().
inline std::string LoggedInCookie(server::ServerContext& ctx, const std::string& user = "admin") {
  server::Session s;
  server::LogInSession(ctx, s, user);
  // A user the context's configuration does not hold logs in as an administrator, as every
  // user did before roles; a configured one with its own role.
  if (!ctx.config.Read([&](const server::Configuration& c) { return server::UserRole(c, user); }))
    s.values["role"] = std::int64_t{0};
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  return "session=" + server::EncodeSessionCookie(s, ctx.sessionKey, stamp).value();
}

// The flash messages queued in the session cookie `w` set; empty when it set none.
inline std::vector<std::string> Flashes(const http::ResponseRecorder& w, const std::string& key = kContextSessionKey) {
  std::string cookie = w.sentHeaders.get("Set-Cookie");
  if (cookie.empty()) return {};
  const std::size_t start = std::string("session=").size();
  cookie = cookie.substr(start, cookie.find(';') - start);
  auto s = server::DecodeSessionCookie(cookie, key, std::time(nullptr));
  if (!s.ok()) return {};
  auto it = s->values.find("_flash");
  return it == s->values.end() ? std::vector<std::string>{} : std::get<std::vector<std::string>>(it->second);
}

#ifdef PATHVANE_PAGES_DIR
// While it lives, the working folder is the one that holds the shipped pages/, as the server runs
// from its own, so that handlers render the real templates; the previous folder comes back after.
class InShippedPagesFolder {
 public:
  InShippedPagesFolder() : previous_(std::filesystem::current_path()) {
    server::RegisterTemplateModifiers();
    std::filesystem::current_path(std::filesystem::path(PATHVANE_PAGES_DIR).parent_path());
  }
  ~InShippedPagesFolder() { std::filesystem::current_path(previous_); }
  InShippedPagesFolder(const InShippedPagesFolder&) = delete;
  InShippedPagesFolder& operator=(const InShippedPagesFolder&) = delete;

 private:
  std::filesystem::path previous_;
};
#endif

}  // namespace pv::test
