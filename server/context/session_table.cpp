// The table of logged-in sessions.
#include "server/context/session_table.h"

#include <algorithm>

#include "common/secrets/basicauth.h"

namespace pv::server {
namespace {

// 43 characters of a 63-character alphabet: about 257 bits, far beyond guessing.
constexpr std::size_t kIdentityLength = 43;

}  // namespace

// Both bounds are inclusive: with a 1800 s idle limit a session is live at 1800 s and dead at 1801
// s. A `now` earlier than the last use gives a negative age, which passes.
bool SessionTable::live(const Entry& e, SessionClock::time_point now) const {
  return now - e.lastUsed <= limits_.idle && now - e.opened <= limits_.absolute;
}

void SessionTable::makeRoom(SessionClock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return !live(kv.second, now); });
  // Leaves at least one free place for the caller's insert. The empty check ends the loop when the
  // capacity is 0, where the size test alone would stay true and min_element would have nothing to
  // return.
  while (!entries_.empty() && entries_.size() >= limits_.capacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUsed < b.second.lastUsed; });
    entries_.erase(oldest);
  }
}

std::uint64_t SessionTable::UserEpoch(std::string_view username) const {
  std::lock_guard lock(mu_);
  auto it = epochs_.find(username);
  return it == epochs_.end() ? 0 : it->second;
}

std::optional<std::string> SessionTable::Open(const std::string& username, SessionClock::time_point now,
                                              std::uint64_t epoch) {
  std::string id = GenerateSecureToken(kIdentityLength);
  std::lock_guard lock(mu_);
  auto e = epochs_.find(username);
  // Compared under the same lock as the insert, so an EndUser either came before and changed the
  // epoch, or comes after and erases the new entry. For example, a login that took epoch 0 gets
  // nullopt once EndUser has made it 1.
  if ((e == epochs_.end() ? 0 : e->second) != epoch) return std::nullopt;
  if (entries_.size() >= limits_.capacity) makeRoom(now);
  entries_[id] = Entry{username, now, now};
  return id;
}

std::optional<std::string> SessionTable::Check(std::string_view id, SessionClock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !live(it->second, now)) return std::nullopt;
  return it->second.username;
}

std::optional<std::string> SessionTable::Renew(std::string_view id, SessionClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (!live(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  // A clock set back never moves the last use backwards.
  it->second.lastUsed = std::max(it->second.lastUsed, now);
  return it->second.username;
}

void SessionTable::End(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::size_t SessionTable::EndUser(std::string_view username) {
  std::lock_guard lock(mu_);
  auto e = epochs_.find(username);
  // A user without an entry counts as epoch 0, so the first call stores 0 and raises it to 1. The
  // entry is made even when no session is open, since a login may still be in progress.
  if (e == epochs_.end()) e = epochs_.emplace(std::string(username), 0).first;
  ++e->second;
  return std::erase_if(entries_, [&](const auto& kv) { return kv.second.username == username; });
}

std::size_t SessionTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pv::server
