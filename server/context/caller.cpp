// The caller of a request, noted by access control.
#include "server/context/caller.h"

#include <cstdlib>

namespace pv::server {
namespace {

// Carries a Caller through a request as text notes. NoteCaller writes them and CallerOf reads them
// back, so both must agree on these keys and on the role's number form. UserRole and
// AdministratorCount read roles from the configuration instead.
constexpr const char* kUserNote = "caller.user";
constexpr const char* kRoleNote = "caller.role";
constexpr const char* kViaNote = "caller.via";

}  // namespace

void NoteCaller(http::Request& r, const Caller& c) {
  r.notes[kUserNote] = c.user;
  r.notes[kRoleNote] = std::to_string(RoleNumber(c.role));
  r.notes[kViaNote] = c.via;
}

Caller CallerOf(const http::Request& r) {
  Caller c;
  auto role = r.notes.find(kRoleNote);
  // The role note marks a request as noted: without it, the other two are not even looked at.
  if (role == r.notes.end()) return c;
  c.role = RoleFromNumber(std::strtoll(role->second.c_str(), nullptr, 10));
  if (auto it = r.notes.find(kUserNote); it != r.notes.end()) c.user = it->second;
  if (auto it = r.notes.find(kViaNote); it != r.notes.end()) c.via = it->second;
  return c;
}

std::optional<Role> UserRole(const Configuration& cfg, std::string_view username) {
  std::optional<Role> found;
  // There is no early exit, so a later user of the same name replaces an earlier one.
  for (const ServerUser& u : cfg.Users)
    if (u.Username == username) found = RoleOrViewer(u.Role);
  return found;
}

std::size_t AdministratorCount(const Configuration& cfg) {
  std::size_t n = 0;
  for (const ServerUser& u : cfg.Users)
    if (RoleOrViewer(u.Role) == Role::Administrator) ++n;
  return n;
}

}  // namespace pv::server
