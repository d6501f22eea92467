// User roles and token scopes.
#include "server/config/roles.h"

namespace pv::server {
namespace {

// Higher is more; the session numbers are fixed by history, not by rank.
int rank(Role r) {
  switch (r) {
    // The ranks rise with rights, while the enum's own numbers fall, with Administrator at 0.
    // Comparing the enum values directly would turn every permission check round.
    case Role::Viewer: return 0;
    case Role::Operator: return 1;
    case Role::Administrator: return 2;
  }
  // Only a Role cast from a number outside the enumerators gets here; it ranks with the viewer,
  // the lowest.
  return 0;
}

}  // namespace

std::optional<Role> ParseRole(std::string_view text) {
  if (text.empty() || text == "administrator") return Role::Administrator;
  if (text == "operator") return Role::Operator;
  if (text == "viewer") return Role::Viewer;
  // Matching is byte for byte, so "Administrator" with a capital gives nullopt, which RoleOrViewer
  // turns into Viewer.
  return std::nullopt;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::Administrator: return "administrator";
    case Role::Operator: return "operator";
    case Role::Viewer: return "viewer";
  }
  return "viewer";
}

Role RoleOrViewer(std::string_view text) { return ParseRole(text).value_or(Role::Viewer); }

// An operator asked for viewer rights gives 1 >= 0, true; asked for administrator rights, 1 >= 2,
// false.
bool RoleAllows(Role have, Role need) { return rank(have) >= rank(need); }

Role LesserRole(Role a, Role b) { return rank(a) <= rank(b) ? a : b; }

int RoleNumber(Role role) { return static_cast<int>(role); }

Role RoleFromNumber(long long number) {
  // The comparison is made on the full long long. Narrowed to a 32-bit int first, 4294967296 would
  // become 0 and count as an administrator.
  if (number == 0) return Role::Administrator;
  if (number == 1) return Role::Operator;
  return Role::Viewer;
}

std::optional<Role> ParseScope(std::string_view text) {
  if (text == "read") return Role::Viewer;
  if (text == "run") return Role::Operator;
  if (text == "admin") return Role::Administrator;
  // Unlike ParseRole, an empty text is no scope here and gives nullopt.
  return std::nullopt;
}

const char* ScopeName(Role role) {
  switch (role) {
    case Role::Administrator: return "admin";
    case Role::Operator: return "run";
    case Role::Viewer: return "read";
  }
  return "read";
}

}  // namespace pv::server
