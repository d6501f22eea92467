// User roles and token scopes: what each kind of caller may do. A viewer sees every page and
// export and changes nothing; an operator also runs tests and manages schedules; an
// administrator also manages users, agents, settings and the audit log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pv::server {

// The numbers are the session value "role": the administrator is 0, so a session or page that
// has always read 0 keeps its meaning.
enum class Role { Administrator = 0, Operator = 1, Viewer = 2 };

// The role a stored "Role" member names: "" (a user from before roles existed) and
// "administrator" give Administrator, "operator" Operator, "viewer" Viewer; anything else
// nullopt (the caller decides, and never reads it as more than a viewer).
std::optional<Role> ParseRole(std::string_view text);

// The stored name: "administrator", "operator" or "viewer".
const char* RoleName(Role role);

// The role of a stored member, an unknown text counting as a viewer.
Role RoleOrViewer(std::string_view text);

// Whether `have` includes everything `need` may do.
bool RoleAllows(Role have, Role need);

// The lesser of two roles (a token's scope under its user's role).
Role LesserRole(Role a, Role b);

// The session number of a role and back; an unknown number is a viewer.
int RoleNumber(Role role);
Role RoleFromNumber(long long number);

// Token scopes name roles by what they allow: "read" (viewer), "run" (operator), "admin"
// (administrator). nullopt for anything else.
std::optional<Role> ParseScope(std::string_view text);
const char* ScopeName(Role role);

}  // namespace pv::server
