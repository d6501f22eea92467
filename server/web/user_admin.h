// The user administration pages: the user list, adding a user, setting a user's password and
// deleting a user. Every handler sits behind access control.
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// GET "/useradmin": the list of configured users, in stored order. Without a logged-in session:
// 403 with Location "/login".
void listUsers(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/useradmin/add": the add form (403 with Location "/login" without a logged-in session).
// POST: fields "username", "newpwd1", "newpwd2" and "role" (a form without "role" adds an
// administrator, as before roles; an unknown role is refused); a taken name (byte for byte) gives
// "Failed: Invalid Username" and the list; differing passwords "Failed: Passwords do not match"
// and the form again; otherwise the user is appended with the bcrypt hash of "newpwd1", the
// configuration saved, "New user %s created by %s" logged and "New user added" shown on the list.
// The hash is made outside the configuration lock.
void userAdd(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET and POST "/useradmin/{username}/reset": the form, and setting the named user's password
// from "newpwd1"/"newpwd2" (no old password). An unknown name gives "Failed: Invalid User". A
// saved reset ends every session of that user; a browser resetting its own user's password goes
// on in a new session.
void resetPassword(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/useradmin/{username}/delete": removes the named user at once, unless it is the acting
// user ("Failed: Cannot delete own user") or the last administrator; a saved delete ends every session of that user.
void userDel(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/useradmin/{username}/role": sets the named user's role from the field "role"
// ("administrator", "operator" or "viewer") and ends that user's sessions. The last administrator
// cannot lose the role. Administrators only (the route table).
void userRole(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
