// End-to-end tests of the user and agent administration pages: the real server, real agents and
// small stand-in agents, all on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>

#include "common/base/base64.h"
#include "common/http/http.h"
#include "common/json/json.h"
#include "common/secrets/basicauth.h"
#include "server/config/server_config.h"
#include "tests/server_process.h"
#include "tests/test_agent.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Page templates that show the page data plainly, one row per <r>...</r>.
void writeAdminPages(const fs::path& folder) {
  // Creates the missing parent folders too, and does nothing when they already exist.
  fs::create_directories(folder / "pages");
  // The brackets make an empty message visible, so a test can match "status=[] error=[]" exactly.
  // The page's own template is put in at PAGE.
  WriteFile(folder / "pages/base.tmpl",
            "{{#Pageinfo}}<title>{{PageTitle}}</title> id={{PageID}} user=[{{Username}}] "
            "status=[{{StatusMessage}}] error=[{{ErrorMessage}}]{{/Pageinfo}} {{>PAGE}}");
  WriteFile(folder / "pages/list_users.tmpl", "{{#Rows}}<r>{{Username}}</r>{{/Rows}}");
  WriteFile(folder / "pages/add_user.tmpl", "ADD USER");
  WriteFile(folder / "pages/reset_password.tmpl", "{{#Userinfo}}RESET <r>{{Username}}</r>{{/Userinfo}}");
  // Cells are numbered from 0 in the tests: 6 is the token, 7 the state and 8 the reason. A
  // refused token adds a tenth cell. Values are HTML-escaped, so an apostrophe in a reason arrives
  // as "&#39;".
  WriteFile(folder / "pages/list_agents.tmpl",
            "{{#Rows}}<r>{{ID}}|{{Name}}|{{Description}}|{{Version}}|{{FQDN}}|{{Port}}|{{AuthToken}}|{{State}}|"
            "{{StateReason}}{{#TokenRefused}}|token refused{{/TokenRefused}}</r>{{/Rows}}");
  WriteFile(folder / "pages/add_agent.tmpl", "ADD AGENT");
  // Leaves the cells ID, host, port and token, in that order, for the edit tests to compare as one
  // string.
  WriteFile(folder / "pages/edit_agent.tmpl", "{{#Agentinfo}}EDIT <r>{{ID}}|{{FQDN}}|{{Port}}|{{AuthToken}}</r>{{/Agentinfo}}");
  WriteFile(folder / "pages/login.tmpl", "LOGIN");
  WriteFile(folder / "pages/index.tmpl", "HOME");
}

// Returns a whole header line, ready for the header list of request(). The user name must hold no
// colon, since Basic credentials are split at the first one.
std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password);
}

// The <r> rows of a page, each split at "|".
std::vector<std::vector<std::string>> rowsOf(const std::string& page) {
  std::vector<std::vector<std::string>> rows;
  // The lazy group stops at the nearest closing tag, so neighbouring rows stay apart. The dot
  // matches no line break, so a row must stand on one line.
  static const std::regex kRow("<r>(.*?)</r>");
  for (std::sregex_iterator it(page.begin(), page.end(), kRow), end; it != end; ++it) {
    std::vector<std::string> cells;
    std::string row = (*it)[1];
    size_t start = 0;
    // Empty cells are kept, so the positions stay fixed: "5|||x" gives "5", "", "" and "x".
    for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) cells.push_back(row.substr(start, bar - start));
    // The text after the last bar is the last cell, even when empty; a row without a bar becomes a
    // single cell.
    cells.push_back(row.substr(start));
    rows.push_back(cells);
  }
  return rows;
}

// A real server in its own folder, and a browser that keeps the session cookie it is given.
class Admin : public ::testing::Test {
 protected:
  // Starts the server, first writing `config` as its config.json when given.
  void startServer(const std::string& config = "", std::map<std::string, std::string> env = {},
                   const std::string& sub = "server") {
    // A test that starts several servers passes a different name for each, so that none finds the
    // configuration of the one before.
    fs::path folder = dir_.path() / sub;
    fs::create_directories(folder);
    writeAdminPages(folder);
    if (!config.empty()) WriteFile(folder / "config.json", config);
    server_ = std::make_unique<Server>(folder, std::vector<std::string>{}, std::move(env));
    // A fatal assertion compiles only in a function that returns void, so this helper must keep
    // that return type.
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    cookie_ = LoginCookie(*server_);
    ASSERT_FALSE(cookie_.empty()) << server_->Stderr();
  }
  void TearDown() override {
    // The pointer is null when a test ends before startServer made a server. A test may have
    // stopped its server already, so Stop must bear a second call.
    if (server_) server_->Stop();
  }

  // One request with the browser's cookie (unless `headers` are given instead); when it went
  // with the browser's cookie, a new session cookie in the answer replaces it.
  HttpAnswer request(const std::string& method, const std::string& path, const std::string& body = "",
                     std::optional<std::vector<std::string>> headers = std::nullopt) {
    // Given headers replace the cookie instead of joining it: an empty list sends a request
    // without any login, and a test that wants both must put cookie_ in the list itself.
    std::vector<std::string> h = headers.value_or(std::vector<std::string>{cookie_});
    if (method == "POST") h.push_back("Content-Type: application/x-www-form-urlencoded");
    HttpAnswer a = Call({.method = method, .url = server_->url(path), .body = body, .headers = h});
    std::string set = a.headers["set-cookie"];
    // Decided from what was really sent, before cookie_ changes. A request with Basic credentials
    // only therefore leaves the browser's session alone, while one that lists cookie_ beside other
    // headers updates it.
    bool browser = std::find(h.begin(), h.end(), cookie_) != h.end();
    // Cuts off the cookie's attributes: "session=abc; Path=/" becomes the request header "Cookie:
    // session=abc".
    if (browser && set.starts_with("session=")) cookie_ = "Cookie: " + set.substr(0, set.find(';'));
    return a;
  }
  HttpAnswer get(const std::string& path) { return request("GET", path); }
  HttpAnswer post(const std::string& path, const std::string& body) { return request("POST", path, body); }

  // Follows a redirect that queued a flash, checks its target and returns the page it leads to.
  std::string expectRedirect(const HttpAnswer& a, const std::string& location) {
    // Reports a wrong status but goes on, so the location and the page are still checked.
    EXPECT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(a.headers.at("location"), location);
    // Loads the page with the browser's cookie, so the flash shows up only if the redirect
    // answered that same browser. Loading it also uses the message up before the next step.
    return get(location).body;
  }
  // The log written since the last call.
  std::string newLog() {
    std::string log = server_->Stderr();
    // The limit keeps substr from throwing when a second server's log is shorter than the position
    // reached in the first one's.
    std::string fresh = log.substr(std::min(logSeen_, log.size()));
    logSeen_ = log.size();
    return fresh;
  }
  server::Configuration config() {
    // Reads the file as the server last saved it, so the tests check what was stored and not only
    // what a page shows.
    server::Configuration c;
    EXPECT_TRUE(json::DecodeLenient(server_->ConfigText(), c).ok);
    return c;
  }
  // A configuration without an agent list counts as an empty one.
  std::vector<server::Agent> agents() { return config().Agents.value_or(std::vector<server::Agent>{}); }
  std::string agentsUrl() { return server_->url("/agentadmin"); }

  // Declared before server_, so it is destroyed after it and the folder outlives the server object
  // that works in it.
  TempFolder dir_;
  std::unique_ptr<Server> server_;
  // The complete "Cookie: ..." header line, not just the value; request() compares and replaces it
  // as a whole.
  std::string cookie_;
  // Length of the log already handed out by newLog(), in bytes.
  size_t logSeen_ = 0;
};

// The token key the test processes run with, as bytes.
std::string testKey() {
  std::string key;
  // Takes two hex digits for each byte, so "0a" becomes the byte 10. A single digit left at the
  // end would be skipped.
  for (size_t i = 0; i + 1 < std::strlen(kTestCryptKey); i += 2) key += static_cast<char>(std::stoi(std::string(kTestCryptKey + i, 2), nullptr, 16));
  return key;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs one list of users through adding, resetting and deleting. The steps build on each other:
// admin, bob, Bob and "a b?c" exist before the deletions, which leave admin and "a b?c".
TEST_F(Admin, AddResetAndDeleteUsers) {
  startServer();
  std::string list = expectRedirect(post("/useradmin/add", "username=bob&newpwd1=p1&newpwd2=p1"), "/useradmin");
  EXPECT_TRUE(has(list, "<title>User Admin</title> id=useradmin user=[admin] status=[New user added] error=[]")) << list;
  EXPECT_EQ(rowsOf(list), (std::vector<std::vector<std::string>>{{"admin"}, {"bob"}}));
  EXPECT_TRUE(has(get("/useradmin").body, "status=[] error=[]")) << "the message is shown once";
  EXPECT_TRUE(has(newLog(), "New user bob created by \n"));
  // The stored form is the {HASH} mark, then bcrypt's version and cost 14, then 53 characters: 22
  // of salt and 31 of hash.
  std::regex hashed("\\{HASH\\}\\$2a\\$14\\$[./A-Za-z0-9]{53}");
  ASSERT_EQ(config().Users.size(), 2u);
  EXPECT_TRUE(std::regex_match(config().Users[1].Password, hashed)) << config().Users[1].Password;
  EXPECT_FALSE(has(list, "$2a$")) << "no page shows a hash";

  // The messages for unusable names stop at "(a name" without the closing bracket, which keeps
  // them apart from the plain "Invalid Username]" of a taken name. The location differs too: a
  // taken name leads to the list, the other refusals back to the form.
  struct Case {
    std::string form, location, message;
  } refused[] = {
      {"username=bob&newpwd1=x&newpwd2=x", "/useradmin", "error=[Failed: Invalid Username]"},
      {"username=carol&newpwd1=x&newpwd2=y", "/useradmin/add", "error=[Failed: Passwords do not match]"},
      {"username=carol&newpwd1=&newpwd2=y", "/useradmin/add", "error=[Failed: Passwords do not match]"},
      // Empty passwords, and names that the user pages could not address, are refused.
      {"username=carol&newpwd1=&newpwd2=", "/useradmin/add", "error=[Failed: The password must not be empty]"},
      {"username=&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=a%2Fb&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=a%5Cb&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=..&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=.&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=a%01b&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      {"username=a%7Fb&newpwd1=x&newpwd2=x", "/useradmin/add", "error=[Failed: Invalid Username (a name"},
      // bcrypt refuses a NUL byte.
      {"username=carol&newpwd1=a%00b&newpwd2=a%00b", "/useradmin/add",
       "error=[Failed: Unable to generate hash of provided password.]"},
  };
  // Each redirect is followed at once, so a message is shown and gone before the next case queues
  // its own.
  for (const Case& c : refused) {
    std::string page = expectRedirect(post("/useradmin/add", c.form), c.location);
    EXPECT_TRUE(has(page, c.message)) << c.form << ": " << page;
  }
  EXPECT_EQ(config().Users.size(), 2u) << "nothing refused was added";
  // A name differing only in case is accepted.
  expectRedirect(post("/useradmin/add", "username=Bob&newpwd1=b&newpwd2=b"), "/useradmin");
  // admin, bob and Bob: names are compared byte for byte.
  EXPECT_EQ(config().Users.size(), 3u);
  EXPECT_TRUE(validateCreds(config().Users, "Bob", "b"));

  // Reset: a mismatch goes back to the form, whose path is percent-encoded.
  expectRedirect(post("/useradmin/add", "username=a+b%3Fc&newpwd1=1&newpwd2=1"), "/useradmin");
  // A plus sign means a space in a form body but not in a path. The name "a b?c" is therefore
  // written "a+b%3Fc" when added and "a%20b%3Fc" here; a bare question mark would start the query.
  std::string form = expectRedirect(post("/useradmin/a%20b%3Fc/reset", "newpwd1=1&newpwd2=2"), "/useradmin/a%20b%3Fc/reset");
  EXPECT_TRUE(has(form, "<title>Reset Password</title> id=useradmin user=[admin] status=[] error=[Failed: Passwords do not match] RESET <r>a b?c</r>")) << form;
  // Two equal NUL passwords pass the comparison, so this reaches the hashing and its error.
  form = expectRedirect(post("/useradmin/a%20b%3Fc/reset", "newpwd1=%00&newpwd2=%00"), "/useradmin/a%20b%3Fc/reset");
  EXPECT_TRUE(has(form, "error=[Failed: Unable to generate hash of provided password.]")) << form;
  // Drops the lines logged so far, so the next check sees only what the reset writes.
  newLog();
  list = expectRedirect(post("/useradmin/bob/reset", "newpwd1=new&newpwd2=new"), "/useradmin");
  EXPECT_TRUE(has(list, "status=[Successfully reset password]"));
  EXPECT_TRUE(has(newLog(), "Password reset for bob requested by \n"));
  EXPECT_TRUE(validateCreds(config().Users, "bob", "new"));

  // Unknown names change nothing.
  for (auto [method, path] : {std::pair{"GET", "/useradmin/nobody/reset"}, std::pair{"POST", "/useradmin/nobody/reset"},
                              std::pair{"GET", "/useradmin/nobody/delete"}, std::pair{"GET", "/useradmin/BOB/delete"}}) {
    // The GET requests carry the form body as well; what counts is the name in the path. BOB is
    // unknown although bob and Bob both exist.
    std::string page = expectRedirect(request(method, path, "newpwd1=a&newpwd2=a"), "/useradmin");
    EXPECT_TRUE(has(page, "error=[Failed: Invalid User]")) << method << " " << path;
  }
  EXPECT_EQ(config().Users.size(), 4u);

  // Basic credentials name the acting user: bob cannot delete bob, admin can.
  HttpAnswer own = request("GET", "/useradmin/bob/delete", "", std::vector<std::string>{basic("bob", "new")});
  EXPECT_EQ(own.status, 302);
  EXPECT_EQ(own.headers["location"], "/useradmin");
  // A refused and a successful delete both redirect to the list, so only the number of stored
  // users tells them apart.
  EXPECT_EQ(config().Users.size(), 4u);
  HttpAnswer byAdmin = request("GET", "/useradmin/bob/delete", "", std::vector<std::string>{basic("admin", kAdminPassword)});
  EXPECT_EQ(byAdmin.status, 302);
  EXPECT_TRUE(has(newLog(), "User bob deleted by admin\n"));
  // From a page session the acting user is empty, so any user may be deleted.
  list = expectRedirect(get("/useradmin/Bob/delete"), "/useradmin");
  EXPECT_TRUE(has(list, "status=[Successfully deleted Bob]")) << list;
  EXPECT_TRUE(has(newLog(), "User Bob deleted by \n"));
  EXPECT_EQ(rowsOf(list), (std::vector<std::vector<std::string>>{{"admin"}, {"a b?c"}}));
}

// Follows a message queued for a caller who has no session yet: the answer sets a cookie, that
// cookie goes into a login, and the page after the login shows the message.
TEST_F(Admin, OwnUserRefusalIsQueuedInTheSessionItAnswers) {
  startServer();
  // Only Basic credentials are sent, so the browser's cookie_ stays as it was and the new session
  // cookie has to be taken from the answer by hand.
  HttpAnswer own = request("GET", "/useradmin/admin/delete", "", std::vector<std::string>{basic("admin", kAdminPassword)});
  ASSERT_EQ(own.status, 302);
  EXPECT_EQ(own.headers["location"], "/useradmin");
  std::string set = own.headers["set-cookie"];
  // The refusal travels in the session cookie of that answer; once that browser logs in, a
  // logged-in page shows it.
  std::string loggedIn = LoginCookie(*server_, "admin", kAdminPassword, set.substr(0, set.find(';')));
  // From here on the session that was handed over is used, not the fixture's own browser session.
  ASSERT_FALSE(loggedIn.empty());
  std::string page = request("GET", "/useradmin", "", std::vector<std::string>{loggedIn}).body;
  EXPECT_TRUE(has(page, "error=[Failed: Cannot delete own user]")) << page;
  EXPECT_EQ(config().Users.size(), 1u);
}

TEST_F(Admin, FormPagesNeedALoggedInSessionAndBodiesHaveALimit) {
  startServer();
  // Creates the agent with ID 1, which the edit path in both loops needs.
  expectRedirect(post("/agentadmin/add", "fqdn=127.0.0.1&port=1&authtoken=t"), "/agentadmin");
  const std::vector<std::string> basicOnly{basic("admin", kAdminPassword)};
  // Tries each page as three callers: Basic credentials without a session get 403, no credentials
  // at all a redirect to the login, and the logged-in browser the page.
  for (const char* path : {"/useradmin", "/useradmin/add", "/useradmin/admin/reset", "/agentadmin", "/agentadmin/add",
                           "/agentadmin/1/edit"}) {
    HttpAnswer a = request("GET", path, "", basicOnly);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.headers["location"], "/login") << path;
    HttpAnswer none = request("GET", path, "", std::vector<std::string>{});
    EXPECT_EQ(none.status, 302) << path;
    EXPECT_EQ(none.headers["location"], "/login") << path;
    EXPECT_EQ(get(path).status, 200) << path;
  }
  for (const char* path : {"/useradmin/add", "/useradmin/admin/reset", "/agentadmin/add", "/agentadmin/1/edit"}) {
    // The password alone is 1048576 bytes, so the other fields push the body past 1 MiB. One body
    // serves the user and the agent forms; the counts below show that nothing was stored.
    EXPECT_EQ(post(path, "username=x&fqdn=y&newpwd1=" + std::string(1 << 20, 'a')).status, 413) << path;
  }
  EXPECT_EQ(config().Users.size(), 1u);
  EXPECT_EQ(agents().size(), 1u);
}

// Checks the form rules on adding and then on editing, and after that deletes agents and adds new
// ones. The four accepted cases become agents 1 to 4, and the later steps rely on those IDs.
TEST_F(Admin, AgentFormRules) {
  startServer();
  struct Case {
    std::string fqdn, port, token, error;  // error "" : accepted
  } cases[] = {
      // Accepted agents have their token checked at once, so they stand on loopback; the
      // character rule's other hosts (agent-01, agent_01.lab) are the unit tests' cases.
      {"localhost", "1", "tok", ""},
      {"127.0.0.1", "65535", "a.b-c_D9", ""},
      {"127.0.0.2", "0443", "tok", ""},
      {"127.0.0.3", "+8443", "tok", ""},
      {"", "443", "tok", "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address)."},
      {"a b", "443", "tok", "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address)."},
      {"10.1.2.3:443", "443", "tok", "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address)."},
      {"fe80::1", "443", "tok", "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address)."},
      {"a/b", "443", "", "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address)."},
      {"h", "0", "tok", "Failed: Invalid Port Number."},
      {"h", "65536", "tok", "Failed: Invalid Port Number."},
      {"h", "-1", "tok", "Failed: Invalid Port Number."},
      {"h", "abc", "tok", "Failed: Invalid Port Number."},
      {"h", "443 ", "tok", "Failed: Invalid Port Number."},
      {"h", "+", "tok", "Failed: Invalid Port Number."},
      {"h", "99999999999999999999", "", "Failed: Invalid Port Number."},
      {"h", "443", "", "Failed: Invalid AuthToken provided."},
      {"h", "443", "[INVALID TOKEN DETECTED]", "Failed: Invalid AuthToken provided."},
      {"h", "443", "a:b", "Failed: Invalid AuthToken provided."},
  };
  size_t added = 0;
  for (const Case& c : cases) {
    // Encoding each value keeps it literal on the way: without it the plus sign of "+8443" would
    // arrive as a space.
    std::string form = "fqdn=" + http::PercentEncode(c.fqdn) + "&port=" + http::PercentEncode(c.port) +
                       "&authtoken=" + http::PercentEncode(c.token);
    HttpAnswer a = post("/agentadmin/add", form);
    // An accepted case does not open the list, because a listing probes the agents; only its
    // location is checked.
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 302);
      EXPECT_EQ(a.headers["location"], "/agentadmin") << form;
      ++added;
    } else {
      std::string page = expectRedirect(a, "/agentadmin/add");
      // Stops before the status, because messages of accepted agents whose list was not opened may
      // still be waiting in the session.
      EXPECT_TRUE(has(page, "<title>Add Agent</title> id=agentadmin user=[admin] ")) << page;
      EXPECT_TRUE(has(page, "error=[" + c.error + "]")) << form << page;
    }
  }
  std::vector<server::Agent> stored = agents();
  ASSERT_EQ(stored.size(), added);
  // The port is kept as typed: "0443" and "+8443" pass as numbers but are stored as the same text.
  EXPECT_EQ(stored[2].Port, "0443");
  EXPECT_EQ(stored[3].Port, "+8443");
  EXPECT_EQ(stored[3].ID, "4");
  EXPECT_EQ(stored[0].ConnectionType, "push");
  EXPECT_EQ(stored[0].State, "pending");
  // The stored token is encrypted, so it is opened with the test key before it is compared.
  EXPECT_EQ(DecryptEncoded(stored[1].AuthToken, testKey()).value(), "a.b-c_D9");
  EXPECT_TRUE(has(newLog(), "New agent added by \n"));
  // A port on which nothing listens, so a check of an agent there is refused at once.
  const std::string closed = std::to_string(FreePort());
  // Moves these three agents to the closed port, since the steps below open the list again and
  // again. Agent 2 keeps its address until its own edit is tested.
  for (const char* id : {"1", "3", "4"}) {
    HttpAnswer moved = post(std::string("/agentadmin/") + id + "/edit", "fqdn=127.0.0.1&port=" + closed + "&authtoken=");
    EXPECT_EQ(moved.headers["location"], "/agentadmin");
  }

  // Edit runs the same checks (an empty token keeps the stored one) and goes back to its form.
  std::string page = expectRedirect(post("/agentadmin/2/edit", "fqdn=a+b&port=1&authtoken="), "/agentadmin/2/edit");
  // The form comes back with the stored host and port, not the refused input, and its token cell
  // is empty.
  EXPECT_TRUE(has(page, "error=[Failed: Invalid FQDN (Must be hostname, FQDN or IP Address).] EDIT <r>2|127.0.0.1|65535|</r>")) << page;
  page = expectRedirect(post("/agentadmin/2/edit", "fqdn=x&port=0&authtoken="), "/agentadmin/2/edit");
  EXPECT_TRUE(has(page, "error=[Failed: Invalid Port Number.]")) << page;
  // This is the text the pages show in place of a token that cannot be opened, so sending it back
  // must not store it as a token.
  page = expectRedirect(post("/agentadmin/2/edit", "fqdn=x&port=2&authtoken=%5BINVALID+TOKEN+DETECTED%5D"), "/agentadmin/2/edit");
  EXPECT_TRUE(has(page, "error=[Failed: Invalid AuthToken provided.]")) << page;
  EXPECT_EQ(agents()[1].Port, "65535") << "a refused edit changes nothing";
  std::string token = agents()[1].AuthToken;
  // The zero in front makes the stored text differ from the plain number while the port stays the
  // same. The edit is saved even though the token check fails, so the page shows a status and an
  // error together.
  page = expectRedirect(post("/agentadmin/2/edit", "fqdn=127.0.0.1&port=0" + closed + "&authtoken="), "/agentadmin");
  EXPECT_TRUE(has(page, "status=[Agent updated] error=[Failed: the token of agent 2 could not be checked: connection refused]")) << page;
  EXPECT_EQ(agents()[1].FQDN, "127.0.0.1");
  EXPECT_EQ(agents()[1].Port, "0" + closed);
  // Compares the encrypted text, so an empty token field leaves the stored value exactly as it
  // was.
  EXPECT_EQ(agents()[1].AuthToken, token);
  EXPECT_TRUE(has(newLog(), "Agent 2 updated by \n"));

  // Unknown IDs, an ID path segment that is not byte-for-byte the same, delete and re-add.
  for (auto [method, path] : {std::pair{"GET", "/agentadmin/9/edit"}, std::pair{"POST", "/agentadmin/9/edit"},
                              std::pair{"GET", "/agentadmin/9/delete"}, std::pair{"GET", "/agentadmin/04/delete"}}) {
    page = expectRedirect(request(method, path, "fqdn=127.0.0.1&port=1&authtoken=t"), "/agentadmin");
    EXPECT_TRUE(has(page, "error=[Failed: Invalid Agent]")) << method << " " << path;
  }
  EXPECT_EQ(agents().size(), added);
  // Sends the session cookie and Basic credentials together: the session wins, so the log line
  // names no user.
  page = expectRedirect(request("GET", "/agentadmin/4/delete", "", std::vector<std::string>{cookie_, basic("admin", kAdminPassword)}), "/agentadmin");
  EXPECT_TRUE(has(page, "status=[Successfully deleted agent with ID:4]")) << page;
  EXPECT_TRUE(has(newLog(), "Agent 4 deleted by \n")) << "a logged-in session names nobody";
  HttpAnswer byBasic = request("GET", "/agentadmin/3/delete", "", std::vector<std::string>{basic("admin", kAdminPassword)});
  EXPECT_EQ(byBasic.status, 302);
  EXPECT_TRUE(has(newLog(), "Agent 3 deleted by admin\n"));
  // Agents 1 and 2 are left, so the two additions get the IDs 3 and 4.
  for (int i = 0; i < 2; ++i) expectRedirect(post("/agentadmin/add", "fqdn=127.0.0.1&port=" + closed + "&authtoken=t"), "/agentadmin");
  stored = agents();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].ID, "3") << "the largest ID comes back";
  EXPECT_EQ(stored[3].ID, "4");
  EXPECT_EQ(stored[3].FQDN, stored[2].FQDN) << "the same host may be added twice";
}

// The new ID is one above the largest number found: 1, 7 and abc give 8, and +3 and 02 give 4.
// Text that is no number is passed over, and zero, negative numbers or an empty list lead to 1.
TEST_F(Admin, NewIdsFollowTheLargestNumericId) {
  struct Case {
    std::string ids, next;
  } cases[] = {{"", "1"}, {"\"1\",\"7\",\"abc\"", "8"}, {"\"0\",\"-5\"", "1"}, {"\"+3\",\"02\"", "4"}};
  for (const Case& c : cases) {
    std::string list;
    std::regex id("\"([^\"]*)\"");
    for (std::sregex_iterator it(c.ids.begin(), c.ids.end(), id), end; it != end; ++it) {
      if (!list.empty()) list += ",";
      list += "{\"ID\":\"" + (*it)[1].str() + "\",\"FQDN\":\"h\",\"Port\":\"1\",\"AuthToken\":\"t\"}";
    }
    // Two cases expect the ID 1, so the length of the list is added to keep the folder names
    // apart.
    startServer("{\"Agents\":[" + list + "]}", {}, "ids" + c.next + std::to_string(list.size()));
    HttpAnswer added = post("/agentadmin/add", "fqdn=127.0.0.1&port=1&authtoken=t");
    EXPECT_EQ(added.headers["location"], "/agentadmin");
    // The new agent is appended, so it is the last one whatever IDs stand before it.
    EXPECT_EQ(agents().back().ID, c.next) << c.ids;
    server_->Stop();
  }
}

// One agent entry of a config.json written before start-up (a clear token is sealed at start).
std::string agentEntry(const std::string& id, int port, const std::string& token, const std::string& more = "") {
  // Nothing is escaped here, so the values must be plain. Extra fields are put in after the state
  // and have to start with their own comma, as in ,"Name":"kept".
  return "{\"ID\":\"" + id + "\",\"FQDN\":\"127.0.0.1\",\"Port\":\"" + std::to_string(port) + "\",\"AuthToken\":\"" +
         token + "\",\"ConnectionType\":\"push\",\"State\":\"pending\"" + more + "}";
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += (out.empty() ? "" : ",") + r;
  return out;
}

// Moves on by one character after each hit, so overlapping matches would count too.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lists one real agent and six failing or odd ones, then checks in turn the rows shown, the data
// stored, the pinned keys, a changed certificate and a changed token key. The agent with ID n is
// at index n-1 throughout.
TEST_F(Admin, ListingProbesEveryAgentAndPinsItsKey) {
  fs::create_directories(dir_.path() / "real");
  AgentProcess real(dir_.path() / "real");
  ASSERT_TRUE(real.Start()) << real.Stderr();
  // Must be declared before the silent agent, which holds a pointer to it, so that it is destroyed
  // after it.
  SilentGate gate;
  TestAgent noVersion(dir_.path(), R"({"application":"x","name":"nv","description":"d"})");
  TestAgent emptyName(dir_.path(), R"({"name":"","description":"d2","version":"v2"})");
  TestAgent notJson(dir_.path(), "hello");
  TestAgent silent(dir_.path(), "", &gate);
  ASSERT_TRUE(noVersion.running() && emptyName.running() && notJson.running() && silent.running());
  // Agents 6 and 7 share this closed port. Agent 7's token cannot be opened, so its row shows
  // whether it was probed at all: a probe would have given "connection refused".
  const int refusing = FreePort();
  startServer("{\"Agents\":[" +
              joined({agentEntry("1", real.port(), real.AuthToken()), agentEntry("2", noVersion.port(), "t2"),
                      agentEntry("3", emptyName.port(), "t3", ",\"Name\":\"kept\""), agentEntry("4", notJson.port(), "t4"),
                      agentEntry("5", silent.port(), "t5"), agentEntry("6", refusing, "t6"),
                      agentEntry("7", refusing, "{CRYPT}AAAA")}) +
              "]}");
  // The expected name and description come from the agent's own configuration, not from fixed
  // text.
  const std::string realName = JsonString(real.ConfigText(), "Name");
  const std::string realDescription = JsonString(real.ConfigText(), "Description");
  ASSERT_FALSE(realName.empty());
  auto port = [](auto p) { return "127.0.0.1|" + std::to_string(p); };

  newLog();
  HttpAnswer first = get("/agentadmin");
  ASSERT_EQ(first.status, 200);
  auto rows = rowsOf(first.body);
  ASSERT_EQ(rows.size(), 7u) << first.body;
  // Joins the cells again for comparison as one string. It refers to the variable rows, so it
  // reads whatever list was assigned last.
  auto row = [&](size_t i) {
    std::string out;
    for (const std::string& cell : rows[i]) out += (out.empty() ? "" : "|") + cell;
    return out;
  };
  EXPECT_EQ(row(0), "1|" + realName + "|" + realDescription + "|0.1|" + port(real.port()) + "||up|");
  // The stand-ins answer every path with their body and 200: the token check learns nothing.
  EXPECT_EQ(row(1), "2|nv|d|Unkown|" + port(noVersion.port()) + "||up|");
  // The page shows the empty name the agent sent, while the stored name "kept" survives, as
  // checked further down.
  EXPECT_EQ(row(2), "3||d2|v2|" + port(emptyName.port()) + "||up|");
  EXPECT_EQ(row(4), "5||||" + port(silent.port()) + "||down|timed out");
  // Every failed check is "down", its reason in words beside it.
  EXPECT_EQ(row(5), "6||||" + port(refusing) + "||down|connection refused");
  // A token that cannot be opened stops the probe: the row keeps the stored state and gives no
  // reason.
  EXPECT_EQ(row(6), "7||||" + port(refusing) + "|[INVALID TOKEN DETECTED]|pending|");
  EXPECT_EQ(rows[3][7], "down");
  // The agent answered "hello", so the parser stops at its first letter; the quotes around it are
  // HTML-escaped.
  EXPECT_TRUE(rows[3][8].starts_with("not JSON: invalid character &#39;h&#39;")) << rows[3][8];
  EXPECT_EQ(rows[3][1], "");
  EXPECT_FALSE(has(first.body, "{CRYPT}")) << "no page carries a token";

  std::vector<server::Agent> stored = agents();
  // Opening the list also writes back what the agents reported, so name and version are in the
  // file afterwards.
  EXPECT_EQ(stored[0].Name, realName);
  EXPECT_EQ(stored[0].Version, "0.1");
  EXPECT_EQ(stored[1].Version, "Unkown");
  EXPECT_EQ(stored[2].Name, "kept") << "an empty name keeps the stored one";
  EXPECT_EQ(stored[2].Version, "v2");
  EXPECT_EQ(stored[3].Name, "");
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(stored[i].State, "pending") << "the state shown is never stored";
    // Agents 1 to 4 answered, and agent 4 is pinned although its answer was not JSON. The silent,
    // the refusing and the unprobed agent have no pin.
    bool answered = i < 4;
    EXPECT_EQ(stored[i].TLSPin.starts_with("sha256//"), answered) << i << ": " << stored[i].TLSPin;
  }
  newLog();
  get("/agentadmin");
  EXPECT_EQ(countOf(newLog(), "Saved config.json"), 1u) << "one save per listing once every key is pinned";

  // Another certificate behind a pinned agent: the client's refusal is its state, until an edit
  // clears the pin and the next answer pins the new key.
  const std::string oldPin = stored[1].TLSPin;
  // Gives the agent a new key while the server still holds the pin of the old one.
  noVersion.ChangeCertificate();
  ASSERT_TRUE(noVersion.running()) << noVersion.error();
  rows = rowsOf(get("/agentadmin").body);
  EXPECT_EQ(rows[1][8], "pin mismatch (the agent&#39;s key changed)") << rows[1][8];
  // A mismatch must not replace the pin, or the next listing would accept the changed key.
  EXPECT_EQ(agents()[1].TLSPin, oldPin);
  // Host, port and token stay the same here, so saving the form is by itself enough to clear the
  // pin.
  expectRedirect(post("/agentadmin/2/edit", "fqdn=127.0.0.1&port=" + std::to_string(noVersion.port()) + "&authtoken="),
                 "/agentadmin");
  // That redirect's list already probed the agent again, so its new key is pinned.
  std::string newPin = agents()[1].TLSPin;
  EXPECT_TRUE(newPin.starts_with("sha256//"));
  EXPECT_NE(newPin, oldPin);
  EXPECT_EQ(rowsOf(get("/agentadmin").body)[1][7], "up");

  // Under another token key no stored token opens: every row shows the marker and its stored
  // state, and nothing is probed.
  std::string config = server_->ConfigText();
  // The configuration text has to be taken before this point, since it is handed to the next
  // server.
  server_->Stop();
  // The same agents and pins go into a new folder under another key; 64 hex digits make 32 bytes,
  // like the pairs testKey() reads.
  startServer(config, {{"PATHVANE_CRYPT_KEY", std::string(64, 'a')}}, "rekeyed");
  rows = rowsOf(get("/agentadmin").body);
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& r : rows) {
    EXPECT_EQ(r[6], "[INVALID TOKEN DETECTED]") << r[0];
    // Agents that were "up" a moment ago are "pending" again, because only the stored state is
    // left to show.
    EXPECT_EQ(r[7], "pending") << r[0];
    EXPECT_EQ(r[8], "") << r[0];
  }
  EXPECT_TRUE(has(get("/agentadmin/1/edit").body, "EDIT <r>1|127.0.0.1|" + std::to_string(real.port()) + "|[INVALID TOKEN DETECTED]</r>"));
}

// All twenty agents hold their connection at one shared gate, which records how many are open
// together. Probing them one after another would give a peak of 1.
TEST_F(Admin, TwentySilentAgentsAreProbedAtTheSameTime) {
  SilentGate gate;
  // Pointers keep each agent at its address while the vector grows. The vector follows the gate,
  // so the agents are destroyed first.
  std::vector<std::unique_ptr<TestAgent>> silent;
  std::vector<std::string> entries;
  for (int i = 1; i <= 20; ++i) {
    silent.push_back(std::make_unique<TestAgent>(dir_.path(), "", &gate));
    ASSERT_TRUE(silent.back()->running());
    entries.push_back(agentEntry(std::to_string(i), silent.back()->port(), "t"));
  }
  startServer("{\"Agents\":[" + joined(entries) + "]}");
  HttpAnswer page = get("/agentadmin");
  ASSERT_EQ(page.status, 200) << page.error;
  auto rows = rowsOf(page.body);
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& r : rows) EXPECT_EQ(r[7], "down") << r[0];
  // The peak must be exactly 20; a smaller number means that some probes waited for others to end.
  EXPECT_EQ(gate.Peak(), 20) << "every probe was open at once";
}


// Sends changing requests with headers of a foreign page, then the same kind with the server's
// own, and compares the stored users after each group.
TEST_F(Admin, RequestsFromOtherOriginsChangeNothing) {
  startServer();
  expectRedirect(post("/useradmin/add", "username=bob&newpwd1=bob-pass&newpwd2=bob-pass"), "/useradmin");
  // A second login, kept apart from the browser's cookie_, to be tried again after bob is deleted.
  std::string bob = LoginCookie(*server_, "bob", "bob-pass");
  ASSERT_FALSE(bob.empty());
  const std::string own = server_->url("");
  // The same host on another port is another origin. Browsers do not separate cookies by port, so
  // such a page's requests could carry the session.
  const std::string other = "https://127.0.0.1:1";
  auto users = [&] {
    std::vector<std::string> names;
    for (const auto& u : config().Users) names.push_back(u.Username);
    return names;
  };
  const std::vector<std::string> both{"admin", "bob"};
  // Each case has one foreign sign. The cross-site case also carries the server's own Origin, so
  // Sec-Fetch-Site must decide before Origin is looked at.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } forged[] = {
      {"Sec-Fetch-Site same-site", {"Sec-Fetch-Site: same-site"}},
      {"Sec-Fetch-Site cross-site", {"Sec-Fetch-Site: cross-site", "Origin: " + own}},
      {"Origin of another port", {"Origin: " + other}},
      {"Referer of another port", {"Referer: " + other + "/page.html"}},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h = c.headers;
    // With a valid session on the request, a 403 can only come from the origin check and not from
    // a missing login.
    h.push_back(cookie_);
    // Deleting is done by GET, so the check must cover this path and cannot go by the method
    // alone.
    HttpAnswer del = request("GET", "/useradmin/bob/delete", "", h);
    EXPECT_EQ(del.status, 403);
    EXPECT_EQ(del.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(has(del.body, "another site")) << del.body;
    HttpAnswer add = request("POST", "/useradmin/add", "username=eve&newpwd1=e&newpwd2=e", h);
    EXPECT_EQ(add.status, 403);
    HttpAnswer out = request("POST", "/logout", "", h);
    EXPECT_EQ(out.status, 403);
    // Basic credentials do not make a foreign page's request acceptable either.
    std::vector<std::string> withBasic = c.headers;
    withBasic.push_back(basic("admin", kAdminPassword));
    EXPECT_EQ(request("GET", "/useradmin/bob/delete", "", withBasic).status, 403);
    // Neither eve was added nor bob deleted by the requests of this case.
    EXPECT_EQ(users(), both);
  }
  EXPECT_TRUE(has(newLog(), "Refused GET /useradmin/bob/delete from another origin (Sec-Fetch-Site: same-site)"));
  // Reading is not changing: a list page opened from another site is shown.
  EXPECT_EQ(request("GET", "/useradmin", "", std::vector<std::string>{cookie_, "Sec-Fetch-Site: cross-site"}).status, 200);

  // The server's own pages, and scripts that send none of these headers, still change things.
  EXPECT_EQ(request("GET", "/useradmin/bob/delete", "", std::vector<std::string>{cookie_, "Sec-Fetch-Site: same-origin", "Origin: " + other}).status, 302);
  // Here the Origin was foreign but Sec-Fetch-Site said same-origin, and the delete went through:
  // the reverse of the cross-site case above.
  EXPECT_EQ(users(), std::vector<std::string>{"admin"});
  // bob's session ended with bob.
  HttpAnswer replay = Call({.url = server_->url("/useradmin"), .headers = {bob}});
  // The old cookie is still sent, but it is answered like a visitor without a login.
  EXPECT_EQ(replay.status, 302);
  EXPECT_EQ(replay.headers["location"], "/login");
  // Without Sec-Fetch-Site the Origin is enough, and in the next request the Referer, when it
  // names this server.
  expectRedirect(request("POST", "/useradmin/add", "username=bob&newpwd1=b&newpwd2=b", std::vector<std::string>{cookie_, "Origin: " + own}), "/useradmin");
  expectRedirect(request("POST", "/useradmin/add", "username=amy&newpwd1=a&newpwd2=a", std::vector<std::string>{cookie_, "Referer: " + own + "/useradmin/add"}), "/useradmin");
  // A script's request with none of these headers. The answer goes to the Basic caller, so only
  // the location is of interest here.
  expectRedirect(request("GET", "/useradmin/amy/delete", "", std::vector<std::string>{basic("admin", kAdminPassword)}), "/useradmin");
  EXPECT_EQ(users(), both);
}

// The paths cover pages, the login, the REST root, a static file and a redirect, since each kind
// must carry the same headers.
TEST_F(Admin, EveryAnswerCarriesThePageHeaders) {
  startServer();
  for (const char* path : {"/", "/login", "/useradmin", "/rest/", "/static/css/default.css", "/useradmin/nobody/delete"}) {
    SCOPED_TRACE(path);
    HttpAnswer a = get(path);
    // A status of 0 means that no answer came. Any other status will do, because the headers are
    // expected on errors and redirects as well.
    EXPECT_NE(a.status, 0) << a.error;
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    EXPECT_TRUE(has(a.headers["content-security-policy"], "frame-ancestors 'none'")) << a.headers["content-security-policy"];
    EXPECT_EQ(a.headers["referrer-policy"], "same-origin");
  }
}

}  // namespace
}  // namespace pv::test
