// The server's context.
#include "server/context/server_context.h"

#include "server/context/caller.h"

namespace pv::server {

// Holds the keys of polls under way and wires up, feeds and stops the server's shared state.
// AttachIndex passes stored jobs to the index and the alert book, and Shutdown halts the timer
// before the workers. Audit times come from the replaceable clock `now`.
bool PollsInFlight::Claim(const std::string& key) {
  std::lock_guard lock(mu_);
  return keys_.insert(key).second;
}

void PollsInFlight::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

std::size_t PollsInFlight::Size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

// Members initialise in declaration order, so `settings` is filled first and the others read it,
// not the moved-from `s`.
ServerContext::ServerContext(ContextSettings s)
    : settings(std::move(s)), store(settings.jobsFolder), dispatcher(settings.dispatchWorkers),
      sessions(settings.sessionLimits), passwordChecks(settings.passwordChecks) {}

ServerContext::~ServerContext() { Shutdown(); }

void ServerContext::Shutdown() {
  timer.Stop();
  // Set before the dispatcher stops, so that calls it waits for can give up early.
  stopping = true;
  dispatcher.Stop();
  remoteWrite.Stop();
}

void ServerContext::AttachIndex() {
  alerts.BeginReplay(ToJobTime(Now()));
  IndexLimits limits = indexLimits;
  // Reads the clock at each call, so a later replacement of `now` takes effect.
  limits.now = [this] { return ToJobTime(Now()); };
  index.SetLimits(std::move(limits));
  index.Attach(store, [this](std::string_view key, std::optional<std::string_view> content) {
    if (content) alerts.Observe(key, *content);
  });
  alerts.FinishReplay();
}

void RecordChange(ServerContext& ctx, const http::Request& r, std::string action, std::string target,
                  std::string detail) {
  Caller c = CallerOf(r);
  ctx.audit.Record(AuditEntry{NowSeconds(ctx), std::move(c.user), std::move(c.via), std::move(action),
                              std::move(target), std::move(detail)});
}

std::int64_t NowSeconds(const ServerContext& ctx) {
  return std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
}

JobTime ToJobTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

}  // namespace pv::server
