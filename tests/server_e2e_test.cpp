// End-to-end tests of pathvane: the real server in a temporary folder with its own pages/,
// called over HTTPS on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "tests/server_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small page templates that show the page data plainly.
void writePages(const fs::path& folder) {
  fs::create_directories(folder / "pages");
  // The assertions below match this wording literally, so changing a space or label here breaks
  // them. The brackets around Username make a missing name visible as "user=[]", and {{>PAGE}} is
  // where the page's own template is put in.
  WriteFile(folder / "pages/base.tmpl",
            "<html>{{#Pageinfo}}<title>{{PageTitle}}</title><body data-page=\"{{PageID}}\">"
            "auth={{#Authenticated}}yes{{/Authenticated}}{{#NotAuthenticated}}no{{/NotAuthenticated}} "
            "user=[{{Username}}] role={{RoleID}}{{/Pageinfo}} {{>PAGE}}</body></html>");
  // The bodies are in capitals because the searches are case-sensitive: "LOGIN" is found in the
  // form, not in the page title "Login".
  WriteFile(folder / "pages/index.tmpl", "HOME");
  WriteFile(folder / "pages/login.tmpl", "<form method=\"post\">LOGIN</form>");
}

// The part of `text` after `from`.
std::string after(const std::string& text, size_t from) { return from < text.size() ? text.substr(from) : ""; }

// Two runs share one folder. The first creates the configuration, and the second only prints the
// token. The bytes saved by the first are then compared with what is on disk at the end.
TEST(ServerStartup, FirstStartWritesTheFileAndSecondStartChangesNothing) {
  TempFolder dir;
  writePages(dir.path());
  std::string first;
  size_t logSize = 0;
  {
    Server server(dir.path());
    ASSERT_TRUE(server.Start()) << server.Stderr();
    std::string log = server.Stderr();
    size_t missing = log.find("config.json is missing");
    size_t saved = log.find("Saved config.json");
    size_t token = log.find("Auth Token: ");
    // These must be ASSERTs. npos is the largest size_t, so if "saved" were not found, the
    // comparison missing < saved below would still hold.
    ASSERT_NE(missing, std::string::npos) << log;
    ASSERT_NE(saved, std::string::npos) << log;
    ASSERT_NE(token, std::string::npos) << log;
    EXPECT_LT(missing, saved);
    EXPECT_LT(saved, token);
    EXPECT_NE(log.find("written cert.pem"), std::string::npos);
    first = server.ConfigText();
    logSize = log.size();
    server.Stop();
  }
  // The pattern must match the whole text, so key order, indentation and the absence of a final
  // newline all count. The ID is a random (version 4) UUID. The 80 Base64 characters hold at most
  // 60 bytes: the 32-character token and up to 28 bytes added by encryption. After the bcrypt
  // prefix with cost 14 come 53 characters, 22 of salt and 31 of hash.
  static const std::regex kForm(
      "\\{\n"
      "    \"ID\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
      "    \"Name\": \"Pathvaen\",\n"
      "    \"Description\": \"Pathvane Server\",\n"
      "    \"pvServerFQDN\": \"localhost\",\n"
      "    \"pvServerPort\": \"8443\",\n"
      "    \"pvServerToken\": \"\\{CRYPT\\}[A-Za-z0-9+/=]{80}\",\n"
      "    \"Agents\": null,\n"
      "    \"Users\": \\[\n"
      "        \\{\n"
      "            \"Username\": \"admin\",\n"
      "            \"Password\": \"\\{HASH\\}\\$2a\\$14\\$[./A-Za-z0-9]{53}\",\n"
      "            \"Role\": \"administrator\",\n"
      "            \"Tokens\": \\[\\]\n"
      "        \\}\n"
      "    \\]\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(first, kForm)) << first;
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read or write
  // the file, which holds the encrypted token and the password hash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The log shows four characters of the token; -show-token prints it whole and exits 0.
  Server show(dir.path(), {"-show-token"});
  // Start(false) is used in these tests for runs that end by themselves. WaitExit then collects
  // their status.
  ASSERT_TRUE(show.Start(false));
  EXPECT_EQ(show.WaitExit(20s), 0);
  std::string clear = show.Stdout();
  // Standard output must be exactly 33 characters, the token and a newline. The test stops here
  // otherwise, because an empty token would be "found" at position 0 of any log and make the next
  // check fail for the wrong reason.
  ASSERT_TRUE(std::regex_match(clear, std::regex("[a-zA-Z0-9-]{32}\n"))) << clear;
  std::string log = show.Stderr();
  EXPECT_EQ(log.find(clear.substr(0, 32)), std::string::npos) << "the clear token must not be logged";
  // The ellipsis must follow the fourth character directly and end the line, so a fifth character
  // of the token in the log would fail this match.
  EXPECT_NE(log.find("Auth Token: " + clear.substr(0, 4) + "…\n"), std::string::npos) << log;
  // Ties the two views of the token together: the value stored in the file, once decrypted, must
  // equal what -show-token printed.
  EXPECT_EQ(DecryptEncoded(JsonString(show.ConfigText(), "pvServerToken"),
                           Base64Decode("ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=").value())
                .value(),
            clear.substr(0, 32));

  // Nothing changed, so nothing was saved by either later start.
  EXPECT_EQ(ReadFile(dir.path() / "config.json"), first);
  // Only text past the length noted in the first run is searched, because that run did log this
  // message itself.
  EXPECT_EQ(after(log, logSize).find("Saved config.json"), std::string::npos) << log;
}

TEST(ServerStartup, StaleTemporariesOfOwnSavesAreRemovedAtStart) {
  TempFolder dir;
  writePages(dir.path());
  // The first two names end in six letters and digits, the form mkstemp gives. The last has a
  // suffix of four letters, so it must not be taken for a leftover and has to survive the start.
  for (const char* n : {".schedules.json.a1B2c3", ".config.json.Zz9Yy8", ".schedules.json.keep"}) {
    WriteFile(dir.path() / n, "half");
  }
  Server server(dir.path());
  ASSERT_TRUE(server.Start()) << server.Stderr();
  for (const char* gone : {".schedules.json.a1B2c3", ".config.json.Zz9Yy8"}) {
    EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
    EXPECT_NE(server.Stderr().find(std::string("Removed the temporary file of an interrupted save: ") +
                                   (dir.path() / gone).string()),
              std::string::npos)
        << server.Stderr();
  }
  EXPECT_TRUE(fs::exists(dir.path() / ".schedules.json.keep"));
}

// No pages are written here, since this run ends before it serves one.
TEST(ServerStartup, MalformedCommandLineEndsWithStatus2AfterTheFirstSave) {
  TempFolder dir;
  Server server(dir.path(), {"-bogus"});
  ASSERT_TRUE(server.Start(false));
  // This is the first run in its folder, so the wait also covers hashing the admin password:
  // bcrypt at cost 14 means 2^14 = 16384 rounds.
  EXPECT_EQ(server.WaitExit(30s), 2);
  EXPECT_NE(server.Stderr().find("flag provided but not defined: -bogus"), std::string::npos) << server.Stderr();
  // The bad flag does not prevent the first save: the configuration with its admin user is there
  // although the run failed.
  EXPECT_NE(server.ConfigText().find("\"Username\": \"admin\""), std::string::npos);
}

TEST(ServerStartup, InvalidFileIsKeptAsideAndUnreadableFileStopsStartup) {
  TempFolder dir;
  writePages(dir.path());
  // The closing brace is missing, so the text cannot be parsed as JSON. The same bytes are
  // expected later in config.json.invalid.
  WriteFile(dir.path() / "config.json", "{\"Name\": \"mine\", \"pvServerPort\": 8443");
  {
    Server server(dir.path());
    ASSERT_TRUE(server.Start()) << server.Stderr();
    std::string log = server.Stderr();
    EXPECT_NE(log.find("config.json is invalid"), std::string::npos) << log;
    EXPECT_NE(log.find("Kept the invalid config.json as " + (dir.path() / "config.json.invalid").string()),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(ReadFile(dir.path() / "config.json.invalid"), "{\"Name\": \"mine\", \"pvServerPort\": 8443");
  // The new file starts from the defaults. Nothing is carried over from the broken one, not even
  // its readable name "mine".
  EXPECT_NE(ReadFile(dir.path() / "config.json").find("\"Name\": \"Pathvaen\""), std::string::npos);

  TempFolder other;
  // Reading a directory as a file fails even for root, whom permission bits would not stop, so the
  // case works under any account.
  fs::create_directory(other.path() / "config.json");  // present but not readable as a file
  // No admin password in the environment: it would be generated into secrets.json, were
  // anything written.
  Server stopped(other.path(), {}, {{"PATHVANE_ADMIN_PASSWORD", ""}});
  ASSERT_TRUE(stopped.Start(false));
  EXPECT_EQ(stopped.WaitExit(30s), 1);
  EXPECT_NE(stopped.Stderr().find("Unable to read config.json:"), std::string::npos) << stopped.Stderr();
  // An unreadable file is treated differently from an invalid one: it is neither replaced nor set
  // aside, and startup ends before a certificate or secrets are written.
  EXPECT_TRUE(fs::is_directory(other.path() / "config.json"));
  EXPECT_FALSE(fs::exists(other.path() / "config.json.invalid"));
  EXPECT_FALSE(fs::exists(other.path() / "cert.pem"));
  EXPECT_FALSE(fs::exists(other.path() / "secrets.json"));
}

// One server and one folder serve all tests of this fixture. Sessions, logs and page templates
// therefore carry over from test to test: a test must put back what it changes, and a log search
// may also meet lines from an earlier test.
class RunningServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder;
    writePages(dir_->path());
    server_ = new Server(dir_->path());
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The server goes first, because it works in the folder that dir_ owns.
    delete server_;
    delete dir_;
  }
  // Each header is a full "Name: value" line. Redirects are not followed, so tests see the 302 and
  // its location themselves.
  static HttpAnswer get(const std::string& path, std::vector<std::string> headers = {}) {
    return Call({.url = server_->url(path), .headers = std::move(headers)});
  }
  // The body is sent as given, so a value containing "&" or "%" must already be encoded by the
  // caller.
  static HttpAnswer postForm(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return Call({.method = "POST", .url = server_->url(path), .body = body, .headers = std::move(headers)});
  }
  static TempFolder* dir_;
  static Server* server_;
};
TempFolder* RunningServer::dir_ = nullptr;
Server* RunningServer::server_ = nullptr;

TEST_F(RunningServer, HomePageForVisitorsAndForLoggedInBrowsers) {
  HttpAnswer visitor = get("/");
  EXPECT_EQ(visitor.status, 200);
  EXPECT_EQ(visitor.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(visitor.body.find("<title>Pathvane</title><body data-page=\"home\">auth=no user=[] role=0 HOME"),
            std::string::npos)
      << visitor.body;
  EXPECT_EQ(visitor.headers.count("set-cookie"), 0u);

  HttpAnswer in = get("/", {LoginCookie(*server_)});
  EXPECT_NE(in.body.find("auth=yes user=[admin] role=0 HOME"), std::string::npos) << in.body;
  EXPECT_EQ(in.headers.count("set-cookie"), 0u) << "the home page does not renew the session";
  EXPECT_NE(server_->Stdout().find("Hello, you've requested: /"), std::string::npos);
}

TEST_F(RunningServer, RefusedCookiesCountAsNoSession) {
  std::int64_t now = std::time(nullptr);
  std::string good = LoginCookie(*server_);
  ASSERT_FALSE(good.empty());
  std::string forged = good;
  // "Cookie: session=" takes 16 characters, so index 20 is the fifth character of the value and
  // the cookie's name stays intact. Choosing between A and B guarantees that the character really
  // changes.
  forged[20] = forged[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string cookie;
  } cases[] = {
      {"forged", forged},
      {"signed with the server's key, but no session of the server's", cookieOf(loggedIn(), kSessionKey, now)},
      {"re-signed with another key", cookieOf(loggedIn(), "another key 16by", now)},
      {"31 days old", cookieOf(loggedIn(), kSessionKey, now - 31 * 86400)},
      {"garbage", "Cookie: session=garbage"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = get("/", {c.cookie});
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_NE(a.body.find("auth=no user=[]"), std::string::npos) << c.name << ": " << a.body;
    // The home page merely shows a visitor, while a page that needs a login sends the browser to
    // the form. Each bad cookie must lead to both results.
    HttpAnswer list = get("/useradmin", {c.cookie});
    EXPECT_EQ(list.status, 302) << c.name;
    EXPECT_EQ(list.headers["location"], "/login") << c.name;
  }
  // Refusing the altered copy must not end the genuine session. This also shows that the cases
  // above were not refused simply because every cookie is.
  EXPECT_NE(get("/", {good}).body.find("auth=yes"), std::string::npos);
}

TEST_F(RunningServer, LoginAndLogout) {
  HttpAnswer page = get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Login</title><body data-page=\"login\">auth=no"), std::string::npos) << page.body;

  HttpAnswer wrong = postForm("/login", "username=admin&password=wrong");
  // A wrong password is answered with status 200 and the form again. Only the redirect and the
  // cookie mark a successful login.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("LOGIN"), std::string::npos);
  EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);

  HttpAnswer right = postForm("/login", std::string("username=admin&password=") + kAdminPassword);
  EXPECT_EQ(right.status, 302);
  EXPECT_EQ(right.headers["location"], "/");
  std::string cookie = right.headers["set-cookie"];
  // The anchors fix both the set of attributes and their order. Max-Age=1800 is 30 minutes.
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^session=[^;]+; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} "
                                                   "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT; Max-Age=1800; HttpOnly; Secure; "
                                                   "SameSite=Strict$")))
      << cookie;
  EXPECT_NE(server_->Stderr().find("User admin successfully logged on."), std::string::npos);
  // Keeps only the name and value, as a browser would send them: "session=abc; Path=/" becomes
  // "session=abc".
  std::string sent = "Cookie: " + cookie.substr(0, cookie.find(';'));
  EXPECT_NE(get("/", {sent}).body.find("auth=yes user=[admin]"), std::string::npos);

  for (const char* method : {"GET", "POST"}) {
    HttpAnswer out = Call({.method = method, .url = server_->url("/logout"), .headers = {sent}});
    EXPECT_EQ(out.status, 302) << method;
    EXPECT_EQ(out.headers["location"], "/");
    std::string after = out.headers["set-cookie"];
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(after.rfind("session=", 0), 0u) << method;
    std::string afterSent = "Cookie: " + after.substr(0, after.find(';'));
    EXPECT_NE(get("/", {afterSent}).body.find("auth=no user=[]"), std::string::npos) << method;
    // The cookie of before the logout, kept by a copier, is refused as well.
    EXPECT_NE(get("/", {sent}).body.find("auth=no user=[]"), std::string::npos) << method;
    // The logout has ended this session, so the POST round needs a fresh login.
    sent = LoginCookie(*server_);
  }

  // A form body over 1 MiB is refused before the credentials are looked at.
  HttpAnswer big = postForm("/login", "username=admin&password=" + std::string(1 << 20, 'x'));
  EXPECT_EQ(big.status, 413);
}

TEST_F(RunningServer, BuiltinFilesUnderBothPrefixes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/rest/", "text/html; charset=utf-8"},
      {"/rest/swagger.json", "application/json"},
      {"/static/swagger.json", "application/json"},
      {"/rest/swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"/static/swagger-ui.css", "text/css; charset=utf-8"},
      {"/rest/favicon-32x32.png", "image/png"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = get(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers["content-type"], c.type) << c.path;
  }
  EXPECT_NE(get("/rest/").body.find("./swagger-ui-bundle.js"), std::string::npos);
  // Equal bodies alone would also be true of two empty answers, so the next check looks for real
  // content.
  EXPECT_EQ(get("/rest/swagger.json").body, get("/static/swagger.json").body);
  EXPECT_NE(get("/static/swagger.json").body.find("\"swagger\": \"2.0\""), std::string::npos);
  // This path lies under /rest/ too, yet it is answered by its own handler and not looked up as a
  // file.
  EXPECT_EQ(get("/rest/v1/").body, "Hello World!");
  EXPECT_EQ(get("/rest/no-such-file").status, 404);
  // The file routes write no request log line.
  EXPECT_EQ(server_->Stderr().find("GET /static/swagger.json"), std::string::npos);
  EXPECT_NE(get("/info").body.find("{\"application\":\"\",\"name\":\"Pathvane\",\"description\":\"\",\"version\":\"0.1\"}"),
            std::string::npos);
}

TEST_F(RunningServer, MissingTemplateAbortsOnlyItsOwnPage) {
  // The server is shared, so the template is only moved away and is put back before the first
  // check.
  fs::rename(dir_->path() / "pages/index.tmpl", dir_->path() / "pages/index.tmpl.away");
  HttpAnswer home = get("/");
  HttpAnswer login = get("/login");
  fs::rename(dir_->path() / "pages/index.tmpl.away", dir_->path() / "pages/index.tmpl");
  EXPECT_EQ(home.status, 0) << "no answer at all";
  EXPECT_FALSE(home.error.empty());
  // The login page uses the same base template but not index.tmpl, so it must still work while the
  // home page fails.
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(server_->Stderr().find("index.tmpl"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(get("/").status, 200) << "templates are read afresh on every request";
}

}  // namespace
}  // namespace pv::test
