// Who sent a request, as access control found it: the user, the role it acts with and how it
// came in. Access control notes it in the request; handlers read it back for their rights and
// for the audit log.
#pragma once

#include <string>

#include "common/http/http.h"
#include "server/config/roles.h"
#include "server/config/server_config.h"

namespace pv::server {

struct Caller {
  std::string user;  // empty for the server token
  Role role = Role::Viewer;
  std::string via;   // "session", "basic", "token <ID> (<name>)" or "server token"
};

// Notes `c` in `r` (access control only).
void NoteCaller(http::Request& r, const Caller& c);

// The caller noted in `r`; a request that access control did not note (an open route) is a
// viewer with no name and no way in.
Caller CallerOf(const http::Request& r);

// The role of the user `username` in `cfg` (the last user of that name, as logins find it):
// its stored role, an unknown one read as a viewer; nullopt when no user has the name.
std::optional<Role> UserRole(const Configuration& cfg, std::string_view username);

// How many users of `cfg` are administrators.
std::size_t AdministratorCount(const Configuration& cfg);

}  // namespace pv::server
