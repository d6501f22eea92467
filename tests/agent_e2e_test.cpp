// End-to-end tests of pathvane-agent: real processes in temporary folders, called over HTTPS on
// loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "common/secrets/test_data_ticket.h"
#include "tests/agent_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a complete header line rather than just the value, because the header lists passed to
// Call hold whole "Name: value" strings.
std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }
// Encodes "user:password" as padded Base64 and returns the whole header line. For example, "op:"
// is the bytes 6f 70 3a, which split into the 6-bit values 27, 55, 0 and 58 and give "b3A6".
std::string basic(const std::string& userColonPassword) {
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const std::string& s = userColonPassword;
  // Written as i + 2 < size and not i < size - 2, because size() is unsigned and the subtraction
  // would wrap round for strings shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite the upper bits of the group.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    // Shifts of 18, 12, 6 and 0 take the 24 bits from the top down, six at a time.
    for (int k = 18; k >= 0; k -= 6) out += kB64[(v >> k) & 63];
  }
  // One byte left over gives 8 bits, which need two characters and two '='. Two bytes give 16
  // bits, three characters and one '='. "op:op-password" has 14 bytes, so it takes the second
  // branch after four full groups. With nothing left over, neither branch runs.
  if (s.size() - i == 1) {
    unsigned v = (unsigned char)s[i] << 16;
    out += std::string{kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += std::string{kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return "Authorization: Basic " + out;
}

// The headers are taken by value, so adding the content type does not change the caller's list. A
// test that needs another content type has to use Call directly.
HttpAnswer post(const AgentProcess& a, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
  headers.push_back("Content-Type: application/json");
  return Call({.method = "POST", .url = a.url(path), .body = body, .headers = headers});
}

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs two agents one after the other in the same folder. The first has to create its files, the
// second has to accept them as they are.
TEST(AgentStartup, FirstStartWritesMigratedConfigAndSecondStartChangesNothing) {
  TempFolder dir;
  // Declared outside the block so that the first config text outlives the first agent object and
  // can be compared with the second run's.
  std::string first;
  {
    AgentProcess agent(dir.path());
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    std::string log = agent.Stderr();
    size_t missing = log.find("config.json is missing");
    ASSERT_NE(missing, std::string::npos) << log;
    // The search starts at the "missing" message, so this also checks the order: a save logged
    // before that message would not be found.
    EXPECT_NE(log.find("Saved config.json", missing), std::string::npos) << log;
    EXPECT_NE(log.find("written cert.pem"), std::string::npos);
    EXPECT_NE(log.find("written key.pem"), std::string::npos);
    EXPECT_EQ(log.find("pvServerToken"), std::string::npos) << "the server token check must pass silently";
    EXPECT_EQ(agent.Stdout().find("pvServerToken"), std::string::npos);
    first = agent.ConfigText();
  }
  // Fixes the saved file byte for byte apart from the generated values: key order, four-space
  // indents and no line break after the last brace. The password part is a bcrypt string of cost
  // 14, whose 53 characters are 22 of salt and 31 of digest. A new config member or a changed
  // default has to be entered here as well.
  static const std::regex kForm(
      "\\{\n"
      "    \"UUID\": \"\",\n"
      "    \"Name\": \"Pathvaen Agent\",\n"
      "    \"Description\": \"Provide a meaningful description\",\n"
      "    \"pvServerFQDN\": \"localhost\",\n"
      "    \"pvServerPort\": \"8443\",\n"
      "    \"pvServerToken\": \"\\{CRYPT\\}[A-Za-z0-9+/=]{80}\",\n"
      "    \"ConnectionType\": \"push\",\n"
      "    \"AuthToken\": \"[a-zA-Z0-9-]{32}\",\n"
      "    \"AuthType\": \"internal\",\n"
      "    \"InternalUsers\": \\[\n"
      "        \\{\n"
      "            \"Username\": \"restuser\",\n"
      "            \"Password\": \"\\{HASH\\}\\$2a\\$14\\$[./A-Za-z0-9]{53}\"\n"
      "        \\}\n"
      "    \\]\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(first, kForm)) << first;
  // Windows files have no mode bits; the owner-only access list that stands for 0600 there is
  // checked by the kit's tests on Windows.
  if (!kWindowsAgent) {
    // The permission bits are compared exactly, so any access for group or others on the config or
    // the private key fails the test.
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.path() / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Removes the first run's log before the second start. Its "Saved config.json" and "written
  // cert.pem" lines would otherwise be taken for the second run's in the absence checks below.
  fs::remove(dir.path() / "stderr.txt");

  AgentProcess again(dir.path());
  ASSERT_TRUE(again.Start()) << again.Stderr();
  // Equal text also shows that the generated token was kept and the password not hashed again:
  // bcrypt uses a random salt, so a new hash of the same password would differ.
  EXPECT_EQ(again.ConfigText(), first);
  EXPECT_EQ(again.Stderr().find("Saved config.json"), std::string::npos) << again.Stderr();
  EXPECT_EQ(again.Stderr().find("written cert.pem"), std::string::npos);
}

TEST(AgentStartup, MalformedCommandLineEndsWithStatusTwoBeforeTouchingFiles) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it have no type of their own.
  for (std::vector<std::string> args : {std::vector<std::string>{"-port", "abc"}, {"-nosuchflag"}, {"-h"}}) {
    TempFolder dir;
    AgentProcess agent(dir.path(), args);
    // Start is given false in the tests where the agent is expected to end by itself; WaitExit
    // then supplies the exit status.
    ASSERT_TRUE(agent.Start(false));
    // Asking for help with -h counts like a bad flag here: the same usage text and the same status
    // 2.
    EXPECT_EQ(agent.WaitExit(10s), 2) << args[0];
    EXPECT_NE(agent.Stderr().find("TCP Listening Port (1-65535) - Default 443"), std::string::npos) << agent.Stderr();
    EXPECT_FALSE(fs::exists(dir.path() / "config.json"));
  }
}

TEST(AgentStartup, InvalidConfigIsKeptAsideBeforeTheNewFileIsWritten) {
  TempFolder dir;
  // The text begins as valid JSON and breaks only after a complete Name member, so an agent that
  // kept what it had parsed up to the error would show "mine" later on.
  const std::string broken = "{\"Name\": \"mine\", oops";
  WriteFile(dir.path() / "config.json", broken);
  AgentProcess agent(dir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("config.json is invalid"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.path() / "config.json.invalid"), broken);
  // The default name shows that nothing was carried over from the broken file, whose own Name was
  // "mine".
  EXPECT_EQ(JsonString(agent.ConfigText(), "Name"), "Pathvaen Agent");
}

TEST(AgentStartup, UnreadableConfigStopsStartUpAndNothingIsWritten) {
  // Wine refuses a prefix that another user owns, so the agent under it cannot run as nobody.
  if (kWindowsAgent) GTEST_SKIP() << "running as another POSIX user is a Linux agent's case";
  // Both skips come before any set-up: only root can start the agent under another user id and own
  // a file which that user cannot read.
  if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  TempFolder dir;
  // The folder gets mode 0757, so the unprivileged agent could create files in it. Without write
  // access for others, the absence checks at the end would pass merely because writing was
  // impossible.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec | fs::perms::others_write);
  const std::string mine = "{\"Name\": \"mine\", \"AuthToken\": \"my-own-token\"}";
  WriteFile(dir.path() / "config.json", mine);
  // With mode 0600 and root as the owner, opening the file as user 65534 fails with "Permission
  // denied", while the file itself is present and valid.
  fs::permissions(dir.path() / "config.json", fs::perms::owner_read | fs::perms::owner_write);  // root's alone
  AgentProcess agent(dir.path());
  agent.RunAs(65534, 65534);  // nobody
  ASSERT_TRUE(agent.Start(false));
  // Status 1 stands for a failed start, as against status 2 for a malformed command line.
  EXPECT_EQ(agent.WaitExit(20s), 1);
  EXPECT_NE(agent.Stderr().find("Unable to read config.json:open " + (dir.path() / "config.json").string() +
                                ": Permission denied"),
            std::string::npos)
      << agent.Stderr();
  // The unreadable file must be neither replaced by defaults nor set aside as invalid, since its
  // contents, here the user's own token, may be perfectly good.
  EXPECT_EQ(ReadFile(dir.path() / "config.json"), mine);
  for (const char* never : {"secrets.json", "cert.pem", "key.pem", "config.json.invalid"}) {
    EXPECT_FALSE(fs::exists(dir.path() / never)) << never;
  }
}

TEST(AgentStartup, StaleTemporariesOfOwnSavesAreRemovedAtStart) {
  TempFolder dir;
  // The first three names are a dot, one of the agent's own file names and a six-character suffix.
  // The last two are near misses that have to survive: "keep" has only four characters, and
  // "x.tmp" does not start with a file name of the agent.
  for (const char* n : {".config.json.a1B2c3", ".secrets.json.Zz9Yy8", ".key.pem.000aaa", ".config.json.keep", "x.tmp"}) {
    WriteFile(dir.path() / n, "half");
  }
  AgentProcess agent(dir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  for (const char* gone : {".config.json.a1B2c3", ".secrets.json.Zz9Yy8", ".key.pem.000aaa"}) {
    EXPECT_FALSE(fs::exists(dir.path() / gone)) << gone;
    EXPECT_NE(agent.Stderr().find("Removed the temporary file of an interrupted save: "), std::string::npos);
  }
  // The clean-up must not go by the leading part of the name alone, or a user's own file beside
  // the config would be deleted.
  EXPECT_TRUE(fs::exists(dir.path() / ".config.json.keep"));
  EXPECT_TRUE(fs::exists(dir.path() / "x.tmp"));
}

// Started with a soft open-file limit of 64 and a hard one of 512, the agent still answers with
// 150 connections held open: it raised the soft limit, and each connection holds one descriptor.
TEST(AgentStartup, ManyIdleConnectionsWithinALowOpenFileLimit) {
  // Windows has no per-process limit of sockets; under Wine the POSIX limit is Wine's own.
  if (kWindowsAgent) GTEST_SKIP() << "the open-file limit is a POSIX limit";
  TempFolder dir;
  AgentProcess agent(dir.path());
  // Set before Start so that the process begins with these limits. 150 connections exceed the soft
  // limit of 64 but fit under the hard limit of 512, to which an unprivileged process may raise
  // its soft one.
  agent.LimitOpenFiles(64, 512);
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  std::vector<int> idle;
  for (int i = 0; i < 150; ++i) {
    // Plain TCP sockets that send nothing: the TLS handshake is never begun, so each one just
    // occupies a connection in the agent.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(agent.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // connect returns as soon as the kernel has completed the TCP handshake, possibly before the
  // agent has accepted the connection. The pause lets the agent take them from the listen queue,
  // so that their descriptors are really in use when the request comes.
  std::this_thread::sleep_for(500ms);  // all of them accepted meanwhile
  // This request needs one more connection on top of the 150. The limit of five seconds turns an
  // agent that no longer accepts into a failure instead of a hang.
  HttpAnswer info = Call({.url = agent.url("/info"), .limit = 5000ms});
  EXPECT_EQ(info.status, 200) << info.error;
  // Closed only after the request has been answered; closing them earlier would free the
  // descriptors that the test wants occupied.
  for (int fd : idle) close(fd);
  EXPECT_EQ(agent.Stderr().find("Too many open files"), std::string::npos) << agent.Stderr();
}

TEST(AgentStartup, KeysInAnyCaseLiteralTokensAndEmptyServerToken) {
  TempFolder dir;
  // Covers several hand-written forms at once: keys in other letter case, a token equal to the
  // word "Default", an empty server token, a user with a plain password and a user with none.
  WriteFile(dir.path() / "config.json",
            R"({"authtoken": "Default", "NAME": "edge-1", "pvServerToken": "",
                "InternalUsers": [{"Username": "op", "Password": "op-password"}, {"Username": "nopass"}]})");
  AgentProcess agent(dir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  std::string cfg = agent.ConfigText();
  // The file gave the keys as "authtoken" and "NAME"; the saved config is read here under the
  // standard spellings.
  EXPECT_EQ(JsonString(cfg, "AuthToken"), "Default");
  EXPECT_EQ(JsonString(cfg, "Name"), "edge-1");
  // An empty server token stays empty in the saved file. It is not replaced by the encrypted
  // default that a first start writes.
  EXPECT_EQ(JsonString(cfg, "pvServerToken"), "");
  // A list of users in the file replaces the default list as a whole, so the default user must not
  // be added to it.
  EXPECT_EQ(cfg.find("restuser"), std::string::npos);
  // The plain password from the file is stored as a hash when the config is saved.
  EXPECT_NE(cfg.find("\"Password\": \"{HASH}$2a$14$"), std::string::npos) << cfg;
  // A user without a password gets an empty string and not the hash of one. The line break and the
  // twelve spaces in the searched text tie the empty password to this user.
  EXPECT_NE(cfg.find("\"Username\": \"nopass\",\n            \"Password\": \"\""), std::string::npos) << cfg;
  // The empty token still goes through decryption and is reported as too short, but the agent
  // starts all the same.
  EXPECT_NE(agent.Stderr().find("Unable to decrypt pvServerToken:ciphertext too short"), std::string::npos)
      << agent.Stderr();
  // The literal token "Default" is the token.
  EXPECT_EQ(post(agent, "/rest/v1/connect", "{}", {bearer("Default")}).status, 200);
  // The name comes from the file, while the description, which the file left out, is the default.
  // The answer ends with a line break.
  EXPECT_EQ(Call({.url = agent.url("/info")}).body,
            "{\"application\":\"Pathvane Agent\",\"name\":\"edge-1\",\"description\":"
            "\"Provide a meaningful description\",\"version\":\"0.1\"}\n");
}

// Gives each test a fresh agent with one known user and a generated token. The folder is declared
// before the agent, so it is destroyed after it and the agent object never outlives its working
// folder.
class AgentAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config has to exist before the agent starts. "INTERNAL" is in capitals on purpose: the
    // Basic case expected to succeed below shows that the type is matched in any letter case.
    WriteFile(dir_.path() / "config.json",
              R"({"AuthType": "INTERNAL", "InternalUsers": [{"Username": "op", "Password": "op-password"}]})");
    agent_ = std::make_unique<AgentProcess>(dir_.path());
    ASSERT_TRUE(agent_->Start()) << agent_->Stderr();
    token_ = agent_->AuthToken();
    // The file names no AuthToken, so this one was generated. Its length matters later, where a
    // token cut to 31 characters has to be refused.
    ASSERT_EQ(token_.size(), 32u);
  }
  TempFolder dir_;
  std::unique_ptr<AgentProcess> agent_;
  std::string token_;
};

TEST_F(AgentAccess, OpenTargetsTokensAndUsers) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    long status;
  };
  // The rows fix how the header is read: spaces round the token are dropped and text before
  // "Bearer" is tolerated, but the word is case-sensitive and may occur only once. A token one
  // character short is refused, so prefixes do not match.
  const std::vector<Case> cases = {
      {"/info", {}, 200},
      {"/", {}, 200},
      {"/info?x=1", {}, 401},  // open targets are compared whole
      {"/rest/v1/", {}, 401},
      {"/rest/v1/", {bearer(token_)}, 200},
      {"/rest/v1/", {"Authorization: Bearer    " + token_ + "   "}, 200},
      {"/rest/v1/", {"Authorization: Token Bearer " + token_}, 200},
      {"/rest/v1/", {"Authorization: bearer " + token_}, 401},
      {"/rest/v1/", {"Authorization: Bearer " + token_ + " Bearer " + token_}, 401},
      {"/rest/v1/", {"Authorization: Bearer " + token_.substr(0, 31)}, 401},
      {"/rest/v1/", {basic("op:op-password")}, 200},
      {"/rest/v1/", {basic("op:wrong")}, 401},
      {"/rest/v1/", {basic("restuser:" + std::string(kTestRestPassword))}, 401},  // replaced by the file's list
  };
  for (const Case& c : cases) {
    HttpAnswer a = Call({.url = agent_->url(c.target), .headers = c.headers});
    EXPECT_EQ(a.status, c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (a.status == 401) {
      EXPECT_EQ(a.body, "Unauthorized.\n");
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
      // Absence is checked with count because operator[] would add an empty entry. Without this
      // header a browser does not open its own login prompt.
      EXPECT_EQ(a.headers.count("www-authenticate"), 0u);
    }
  }
  // Sent without credentials, so the refusal has to come before the body is looked at; "{}" names
  // no host to ping.
  HttpAnswer ping = post(*agent_, "/rest/v1/ping", "{}", {});
  EXPECT_EQ(ping.status, 401);
  std::string log = agent_->Stderr();
  // Refused requests are logged with their full target, including the query, as the "/info?x=1"
  // line shows.
  EXPECT_NE(log.find("Unauthorized: /rest/v1/ping\n"), std::string::npos);
  EXPECT_NE(log.find("Unauthorized: /info?x=1\n"), std::string::npos);
  // An admitted request logs its target, then the request line after the handler.
  static const std::regex kPair("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d /rest/v1/\n"
                                "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d GET /rest/v1/ ApiIndex [0-9.]+(ns|µs|ms|s)\n");
  // The two lines have to follow each other directly. A refused request cannot match, since its
  // line has "Unauthorized: " between the time and the target.
  EXPECT_TRUE(std::regex_search(log, kPair)) << log;
}

// The user's password is correct, so the 401 can only come from the AuthType. The token is tried
// on the same target to show that this path stays open.
TEST(AgentAccessType, OtherAuthTypeShutsOutUsersButNotTheToken) {
  TempFolder dir;
  WriteFile(dir.path() / "config.json",
            R"({"AuthType": "none", "InternalUsers": [{"Username": "op", "Password": "op-password"}]})");
  AgentProcess agent(dir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  HttpAnswer user = Call({.url = agent.url("/rest/v1/"), .headers = {basic("op:op-password")}});
  EXPECT_EQ(user.status, 401) << user.error;
  HttpAnswer token = Call({.url = agent.url("/rest/v1/"), .headers = {bearer(agent.AuthToken())}});
  EXPECT_EQ(token.status, 200) << token.error << "\n" << agent.Stderr();
}

// The clock members every ping and connect answer ends with (plain text, no pattern characters).
constexpr const char* kPingClockMembers = kWindowsAgent
                                              ? ",\"clock\":\"user-space monotonic clock\",\"resolution_us\":1"
                                              : ",\"clock\":\"kernel timestamp\",\"resolution_us\":1";
// Connect answers name the same clock on both platforms, so there is no choice here as there is
// for ping. The text starts with a comma because it directly follows the last member before it.
constexpr const char* kConnectClockMembers = ",\"clock\":\"user-space monotonic clock\",\"resolution_us\":1";

// Requests go to the first agent. The second is the far end where a test needs one: an open port
// to connect to, or the source of the test data. They have separate folders, so their tokens are
// generated separately.
class TwoAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<AgentProcess>(dirA_.path());
    b_ = std::make_unique<AgentProcess>(dirB_.path());
    ASSERT_TRUE(a_->Start()) << a_->Stderr();
    ASSERT_TRUE(b_->Start()) << b_->Stderr();
  }
  std::vector<std::string> authA() const { return {bearer(a_->AuthToken())}; }

  // The token is what the first agent presents to the sending side, not what admits the caller to
  // the first agent. The members are raw JSON added to the request, so they have to begin with a
  // comma, as in ",\"streams\":4".
  std::string speedTest(const std::string& uri, const std::string& token, const std::string& members = "") {
    return RunSpeedTest(*a_, uri, token, members);
  }

  // The folders come before the agents so that they are destroyed after them.
  TempFolder dirA_, dirB_;
  std::unique_ptr<AgentProcess> a_, b_;
};

TEST_F(TwoAgents, PingLoopback) {
  HttpAnswer up = post(*a_, "/rest/v1/ping", R"({"hostname":"127.0.0.1","comment":"c<1>"})", authA());
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(up.headers["content-type"], "application/json; charset=UTF-8");
  static const std::regex kUp(
      "\\{\"type\":\"Ping\",\"status\":\"success\",\"message\":\"\",\"Inputs\":\\{\"Body\":\\{\"hostname\":"
      "\"127.0.0.1\",\"port\":\"\",\"comment\":\"c\\\\u003c1\\\\u003e\",\"AuthToken\":\"\"\\}\\},\"Data\":\\[\\{"
      "\"type\":\"RTT\",\"status\":\"up\",\"unit\":\"ms\",\"value\":\"[0-9.]+(µ|m|n)\"\\}\\]" +
      // The original answer exactly as it was; only the clock members follow it.
      std::string(kPingClockMembers) + "\\}\n");
  EXPECT_TRUE(std::regex_match(up.body, kUp)) << up.body;
}

TEST_F(TwoAgents, PingUnresolvableName) {
  // Without an isolated network the lookup would go to whatever resolver the host uses, and the
  // time limit below would depend on it.
  if (!NetworkIsolated()) GTEST_SKIP() << "looking up a name needs a network namespace of its own";
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer down = post(*a_, "/rest/v1/ping", R"({"hostname":"no-such-host.invalid"})", authA());
  // The name ends in .invalid, a domain reserved so that it never resolves. The failure has to be
  // reported promptly and not after a long resolver timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(JsonString(down.body, "status"), "failed");
  EXPECT_EQ(JsonString(down.body, "message"), "Failed to resolve hostname or IP");
  EXPECT_NE(down.body.find(R"("Data":[{"type":"","status":"down","unit":"","value":""}])"), std::string::npos);
  // The two messages go to different streams: the resolver failure to standard output, the start
  // of the test to standard error.
  EXPECT_NE(a_->Stdout().find("Failed to resolve\n"), std::string::npos);
  EXPECT_NE(a_->Stderr().find("Ping test initiated by \n"), std::string::npos);
}

TEST_F(TwoAgents, ConnectToOpenAndClosedPorts) {
  std::string open = std::to_string(b_->port());
  HttpAnswer ok = post(*a_, "/rest/v1/connect", R"({"hostname":"127.0.0.1","port":")" + open + R"(","comment":"x"})",
                       authA());
  EXPECT_EQ(JsonString(ok.body, "status"), "success") << ok.body;
  EXPECT_NE(ok.body.find("\"port\":\"" + open + "\""), std::string::npos);
  // The original answer exactly as it was, then the connect time in microseconds and the clock.
  static const std::regex kUp(
      "\\{\"type\":\"Connect\",\"status\":\"success\",\"message\":\"\",\"Inputs\":\\{\"Body\":\\{\"hostname\":"
      "\"127.0.0.1\",\"port\":\"\\d+\",\"comment\":\"x\",\"AuthToken\":\"\"\\}\\},\"Data\":\\[\\{\"type\":\"RTT\","
      "\"status\":\"up\",\"unit\":\"ms\",\"value\":\"(\\d+)\"\\}\\],\"connect_us\":(\\d+)" +
      std::string(kConnectClockMembers) + "\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ok.body, m, kUp)) << ok.body;
  // Group 1 is the value in ms and group 2 the same time in microseconds. 1999 µs has to show as
  // "1", and a connect of less than 1000 µs, common on loopback, as "0".
  EXPECT_EQ(std::stoll(m[2]) / 1000, std::stoll(m[1])) << "the same time, truncated to whole ms";

  std::string closed = std::to_string(FreePort());
  HttpAnswer refused = post(*a_, "/rest/v1/connect", R"({"hostname":"127.0.0.1","port":")" + closed + "\"}", authA());
  EXPECT_EQ(JsonString(refused.body, "status"), "failed");
  EXPECT_EQ(JsonString(refused.body, "message"), "Failed to perform TCP connect to 127.0.0.1");
  // A failed connect keeps the connect_us member and sets it to null, so the answer has the same
  // members either way.
  EXPECT_NE(refused.body.find(R"("Data":[{"type":"","status":"down","unit":"","value":""}],"connect_us":null)" +
                              std::string(kConnectClockMembers) + "}\n"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(a_->Stderr().find("Failed to connect to 127.0.0.1\n"), std::string::npos);
}

// Counts, intervals and bad values of a series through the REST API: every refusal is a 400 with
// its reason, for ping and connect alike, before any probe is sent.
TEST_F(TwoAgents, SeriesRequestRules) {
  // Each row breaks one rule. A count of 1001 at 0.2 seconds lasts about 200 seconds, within the
  // limit of 300, so only the count is wrong. A count of 1000 without an interval uses the default
  // of 1 second and fails on the length of the series.
  struct Case {
    const char* members;
    int status;
    const char* answer;  // the refusal's text, or for 200 a piece of the answer
  } cases[] = {
      {R"("count":0)", 400, "Invalid count 0: a whole number from 1 to 1000 is allowed\n"},
      {R"("count":1001,"interval":0.2)", 400, "Invalid count 1001: a whole number from 1 to 1000 is allowed\n"},
      {R"("count":2.5)", 400, "Invalid count 2.5: a whole number from 1 to 1000 is allowed\n"},
      {R"("count":3,"interval":0.1)", 400, "Invalid interval 0.1: at least 0.2 seconds is allowed\n"},
      {R"("interval":1)", 400, "Invalid interval: it needs a count\n"},
      {R"("count":1000)", 400, "Invalid series: count times interval is 1000 seconds, at most 300 are allowed\n"},
      {R"("count":"3")", 400, "Request body contains an invalid value for the \"count\" field (at position "},
      {R"("count":3,"interval":"fast")", 400, "Request body contains an invalid value for the \"interval\" field"},
      {R"("count":1)", 200, R"("count":1,"interval":1,"sent":1,"received":1,"loss":0.000,)"},
      // Null stands for a member left out: the single probe, as always, without series members.
      {R"("count":null,"interval":null)", 200, R"("value":")"},
  };
  const std::string open = std::to_string(b_->port());
  for (const char* path : {"/rest/v1/ping", "/rest/v1/connect"}) {
    for (const Case& c : cases) {
      // The port is sent to ping as well, so one body serves both paths. The row's members are
      // joined here with a comma, so the rows themselves start without one.
      std::string body = std::string(R"({"hostname":"127.0.0.1","port":")") + open + "\"," + c.members + "}";
      auto t0 = std::chrono::steady_clock::now();
      HttpAnswer a = post(*a_, path, body, authA());
      EXPECT_EQ(a.status, c.status) << path << " " << body << "\n" << a.body;
      // Searched for and not compared whole: two of the refusal texts stop before the position,
      // which shifts with the number of digits in the port.
      EXPECT_NE(a.body.find(c.answer), std::string::npos) << path << " " << body << "\n" << a.body;
      if (c.status == 400) {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << body;
      }
      // Selects the row with the null members. A "sent" member in its answer would mean that null
      // had been taken for a series.
      if (std::string(c.members).ends_with("null")) {
        EXPECT_EQ(a.body.find("\"sent\""), std::string::npos) << a.body;
      }
    }
  }
}

TEST_F(TwoAgents, PingSeriesOnLoopback) {
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer a = post(*a_, "/rest/v1/ping", R"({"hostname":"127.0.0.1","count":4,"interval":0.2})", authA());
  ASSERT_EQ(a.status, 200) << a.body;
  // Four probes have three gaps between them, and 3 times 0.2 seconds is 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms) << "the answer waits for the last probe";
  // Times in a series have exactly three decimals. The piece is used for the four statistics and
  // then for each of the four round-trip times.
  const std::string ms = "\\d+\\.\\d{3}";
  const std::regex series(
      "\\{\"type\":\"Ping\",\"status\":\"success\",\"message\":\"\",\"Inputs\":\\{\"Body\":\\{\"hostname\":"
      "\"127.0.0.1\",\"port\":\"\",\"comment\":\"\",\"AuthToken\":\"\"\\}\\},\"Data\":\\[\\{\"type\":\"RTT\","
      "\"status\":\"up\",\"unit\":\"ms\",\"value\":\"[0-9.]+(µ|m|n)\"\\}\\],\"count\":4,\"interval\":0.2,\"sent\":4,"
      "\"received\":4,\"loss\":0.000,\"min\":" + ms + ",\"avg\":" + ms + ",\"max\":" + ms + ",\"mdev\":" + ms +
      ",\"rtts\":\\[" + ms + "," + ms + "," + ms + "," + ms + "\\]" + kPingClockMembers + "\\}\n");
  EXPECT_TRUE(std::regex_match(a.body, series)) << a.body;
}

// The answer's 15-second write limit starts after the series: one that runs longer is answered.
TEST_F(TwoAgents, SeriesLongerThanTheWriteLimitIsAnswered) {
  const std::string open = std::to_string(b_->port());
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer a = post(*a_, "/rest/v1/connect",
                      R"({"hostname":"127.0.0.1","port":")" + open + R"(","count":78,"interval":0.2})", authA());
  // 78 probes have 77 gaps, and 77 times 0.2 seconds is 15.4 seconds, just past the limit. This
  // check proves that the series really outlasted it; a smaller count or interval would make the
  // test meaningless.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15s);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find(R"("sent":78,"received":78,"loss":0.000,)"), std::string::npos) << a.body;
}

TEST_F(TwoAgents, ConnectSeriesCountsFailuresByReason) {
  const std::string open = std::to_string(b_->port());
  HttpAnswer ok = post(*a_, "/rest/v1/connect",
                       R"({"hostname":"127.0.0.1","port":")" + open + R"(","count":3,"interval":0.2})", authA());
  EXPECT_EQ(JsonString(ok.body, "status"), "success") << ok.body;
  // Begins with a wildcard because the head of the answer is checked in the single-connect test.
  // With no failure, the reasons are an empty object and not left out.
  const std::regex okShape(
      ".*\"Data\":\\[\\{\"type\":\"RTT\",\"status\":\"up\",\"unit\":\"ms\",\"value\":\"\\d+\"\\}\\],"
      "\"connect_us\":\\d+,\"count\":3,\"interval\":0.2,\"sent\":3,\"received\":3,\"loss\":0.000,"
      ".*,\"rtts\":\\[[0-9.]+,[0-9.]+,[0-9.]+\\],\"failed\":0,\"reasons\":\\{\\}" +
      std::string(kConnectClockMembers) + "\\}\n");
  EXPECT_TRUE(std::regex_match(ok.body, okShape)) << ok.body;

  const std::string closed = std::to_string(FreePort());
  HttpAnswer refused = post(*a_, "/rest/v1/connect",
                            R"({"hostname":"127.0.0.1","port":")" + closed + R"(","count":2,"interval":0.2})", authA());
  EXPECT_EQ(JsonString(refused.body, "status"), "failed");
  EXPECT_EQ(JsonString(refused.body, "message"), "Failed to perform TCP connect to 127.0.0.1");
  // When every probe fails, the statistics are null and rtts keeps one null per probe. The counts
  // under reasons add up to failed: here 2 refused out of 2.
  EXPECT_NE(refused.body.find(R"("Data":[{"type":"","status":"down","unit":"","value":""}],"connect_us":null,)"
                              R"("count":2,"interval":0.2,"sent":2,"received":0,"loss":100.000,"min":null,"avg":null,)"
                              R"("max":null,"mdev":null,"rtts":[null,null],"failed":2,"reasons":{"refused":2})"),
            std::string::npos)
      << refused.body;
}

TEST_F(TwoAgents, SpeedTestRightTokenWrongTokenAndClosedPort) {
  std::string uri = b_->url("/rest/v1/testdata?seconds=2");
  std::string good = speedTest(uri, b_->AuthToken());
  static const std::regex kItems(
      ".*\"state\":\"complete\".*\"Data\":\\[\\{\"type\":\"RTT\",\"status\":\"success\",\"unit\":\"ms\",\"value\":"
      "\"\\d+\"\\},\\{\"type\":\"Throughput\",\"status\":\"success\",\"unit\":\"Bps\",\"value\":\"(\\d+)\"\\},\\{"
      "\"type\":\"Data Size\",\"status\":\"success\",\"unit\":\"KB\",\"value\":\"(\\d+)\"\\}\\]\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(good, m, kItems)) << good;
  EXPECT_EQ(std::stoll(m[1]) % 8000, 0);
  // The size is in KB, so more than 1024 means more than one megabyte.
  EXPECT_GT(std::stoll(m[2]), 1024);  // two seconds of loopback carry well over a megabyte
  EXPECT_NE(a_->Stderr().find("Speed: "), std::string::npos);
  EXPECT_NE(b_->Stdout().find("Testing for 2 seconds with Test Data\n"), std::string::npos);

  // The sending agent is reached but refuses the token, so all three result items are present and
  // marked failed.
  std::string refused = speedTest(uri, "not-the-token");
  EXPECT_EQ(countOf(refused, "\"status\":\"failed\""), 3) << refused;

  // Nothing answers at this address, so Data is null. That differs from the refused token above,
  // where the items exist.
  std::string nowhere = speedTest("https://127.0.0.1:" + std::to_string(FreePort()) + "/rest/v1/testdata", "x");
  EXPECT_NE(nowhere.find("\"Data\":null"), std::string::npos) << nowhere;
  // A plain return keeps the checks already made as a normal result, where a skip would mark the
  // whole test as skipped. Everything below, including the unknown id, runs only in an isolated
  // network.
  if (!NetworkIsolated()) return;  // the cases below may reach a name resolver
  std::string invalid = speedTest("not a uri at all", "x");
  EXPECT_NE(invalid.find("\"Data\":null"), std::string::npos) << invalid;
  std::string file = speedTest("file:///etc/passwd", "x");
  EXPECT_NE(file.find("\"Data\":null"), std::string::npos) << file;

  // An id that was never issued is not an error: the answer is 200 with empty fields.
  HttpAnswer unknown = Call({.url = a_->url("/rest/v1/speed/never-issued"), .headers = authA()});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"uri\":\"\",\"state\":\"\",\"uuid\":\"\",\"AuthToken\":\"\",\"Data\":null}\n");
}

TEST_F(TwoAgents, TestDataLengthRules) {
  // Calls the sending agent directly with its own token. The body is only counted and not kept,
  // since a timed stream on loopback can be very large.
  auto fetch = [&](const std::string& query) {
    return Call({.url = b_->url("/rest/v1/testdata" + query), .headers = {bearer(b_->AuthToken())}, .keepBody = false});
  };
  // Zero and negative lengths do not fall back to the default; they give exactly one block of 1024
  // bytes.
  for (const std::string q : {"?seconds=0", "?seconds=-3"}) {
    HttpAnswer one = fetch(q);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.bytes, 1024) << q;
    EXPECT_EQ(one.headers["content-type"], "text/plain");
  }
  // Missing, empty, non-numeric and overflowing values all run for a default time; the last one is
  // too large for 64 bits. The bounds of 1 and 5 seconds tell this apart from the single block
  // above and from an endless stream.
  for (const std::string q : {"", "?seconds=", "?seconds=abc", "?seconds=99999999999999999999"}) {
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = fetch(q);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a.status, 200) << q;
    EXPECT_GE(took, 1s) << q;
    EXPECT_LT(took, 5s) << q;
    // For example, a total of 525312 bytes passes: less the first 1024 it is 524288, exactly two
    // writes of 262144.
    EXPECT_EQ((a.bytes - 1024) % (256 * 1024), 0) << q << " is one block, then writes of 256 blocks";
  }
  HttpAnswer body = Call({.url = b_->url("/rest/v1/testdata?seconds=0"), .headers = {bearer(b_->AuthToken())}});
  EXPECT_TRUE(std::regex_match(body.body, std::regex("[a-zA-Z0-9]{1024}")));
}

// A fetching agent given a ticket made with the sending agent's token downloads that stream once;
// the same ticket again, or for another length, is refused by the sending agent.
TEST_F(TwoAgents, SpeedTestWithATicketAdmitsItsStreamOnce) {
  const std::string uri = b_->url("/rest/v1/testdata?seconds=1");
  // The ticket's length has to agree with the seconds in the address, here 1 and 1.
  const std::string ticket = MintTestDataTicket(b_->AuthToken(), 1, TicketClock::now());
  std::string first = speedTest(uri, ticket);
  EXPECT_EQ(countOf(first, "\"status\":\"success\""), 3) << first << b_->Stderr();
  std::string again = speedTest(uri, ticket);
  EXPECT_EQ(countOf(again, "\"status\":\"failed\""), 3) << again;
  // A fresh ticket, so that the refusal is due to the length (made for 1 second, used for 2) and
  // not to an earlier use.
  std::string longer =
      speedTest(b_->url("/rest/v1/testdata?seconds=2"), MintTestDataTicket(b_->AuthToken(), 1, TicketClock::now()));
  EXPECT_EQ(countOf(longer, "\"status\":\"failed\""), 3) << longer;
  EXPECT_NE(b_->Stderr().find("Test data ticket refused: used before\n"), std::string::npos) << b_->Stderr();
  EXPECT_NE(b_->Stderr().find("Test data ticket refused: made for a stream of 1 seconds\n"), std::string::npos);
  // The fetching agent was only given tickets, so the sending agent's token must not turn up in
  // its log.
  EXPECT_EQ(a_->Stderr().find(b_->AuthToken()), std::string::npos);
}

// Parallel streams: each stream is admitted once by a ticket for that many streams; the answer
// gives the total in the original items, each stream, and the CPU time of both sides.
TEST_F(TwoAgents, SpeedTestWithStreamsReportsEachStreamAndBothSidesCpu) {
  const std::string uri = b_->url("/rest/v1/testdata?seconds=1");
  // The third argument is the number of streams. It has to equal the streams member of the request
  // below.
  const std::string ticket = MintTestDataTicket(b_->AuthToken(), 1, 4, TicketClock::now());
  std::string four = speedTest(uri, ticket, ",\"streams\":4");
  EXPECT_EQ(countOf(four, "\"status\":\"success\""), 3) << four << b_->Stderr();
  // The groups are used by number: 1 to 4 are the rates and 5 to 8 the bytes per stream, 9 to 11
  // the fetching side's process, thread and wall times, 12 to 14 the sending side's, 15 and 16 the
  // CPU verdict, 17 to 20 the switches, 21 and 22 the socket waits. A new group in the middle
  // shifts every index after it.
  static const std::regex kMembers(
      ".*\"Data\":\\[.*\\],\"streams\":4,\"stream_bps\":\\[(\\d+),(\\d+),(\\d+),(\\d+)\\],"
      "\"stream_bytes\":\\[(\\d+),(\\d+),(\\d+),(\\d+)\\],\"fetch_process_us\":(\\d+),\"fetch_thread_us\":(\\d+),"
      "\"fetch_wall_us\":(\\d+),\"send_process_us\":(\\d+),\"send_thread_us\":(\\d+),\"send_wall_us\":(\\d+),"
      "\"cpu_bound\":(true|false),\"cpu_bound_side\":\"(fetching|sending|both|)\","
      "\"fetch_thread_voluntary\":(\\d+|null),\"fetch_thread_involuntary\":(\\d+|null),"
      "\"send_thread_voluntary\":(\\d+|null),\"send_thread_involuntary\":(\\d+|null),"
      "\"fetch_socket_wait_us\":(\\d+),\"send_socket_wait_us\":(\\d+|null)\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(four, m, kMembers)) << four;
  std::int64_t bytes = 0;
  // Group i holds a stream's bytes and group i - 4 the same stream's rate, so i = 5 pairs with
  // group 1.
  for (int i = 5; i <= 8; ++i) {
    EXPECT_GT(std::stoll(m[i]), 1024) << "stream " << i - 4 << " carried data";
    EXPECT_GT(std::stoll(m[i - 4]), 0);
    bytes += std::stoll(m[i]);
  }
  static const std::regex kSize(".*\"Data Size\",\"status\":\"success\",\"unit\":\"KB\",\"value\":\"(\\d+)\".*\n");
  std::smatch size;
  ASSERT_TRUE(std::regex_match(four, size, kSize));
  // The total is divided once and not stream by stream. Four streams of 1500 bytes make 6000 bytes
  // and 5 KB; dividing each first would give only 4.
  EXPECT_EQ(std::stoll(size[1]), bytes / 1024) << "the original items carry the total";
  EXPECT_GE(std::stoll(m[9]), std::stoll(m[10])) << "the process used at least what its busiest thread did";
  // 900'000 microseconds is 0.9 seconds, which leaves a little room below the stream's one second.
  EXPECT_GE(std::stoll(m[11]), 900'000) << "the fetching side's figures cover the test";
  EXPECT_GE(std::stoll(m[12]), std::stoll(m[13]));
  EXPECT_GE(std::stoll(m[14]), 900'000) << "the sending side's figures cover its stream";
  EXPECT_GT(std::stoll(m[13]), 0);
  // The verdict and the side have to agree: a side is named exactly when the test was CPU-bound.
  EXPECT_EQ(m[15] == "true", !m[16].str().empty());
  // Linux agents count their busiest threads' switches (a test of a second waits at least once on
  // each side) and the sending side's socket waits; Windows agents count neither (null). The
  // fetching side's receiver waits are measured on both, within the test's time.
  if (kWindowsAgent) {
    for (int i = 17; i <= 20; ++i) EXPECT_EQ(m[i], "null") << four;
    EXPECT_EQ(m[22], "null") << four;
  } else {
    // Only the sum of voluntary and involuntary switches has to be positive, as either may be
    // zero. On this branch a null would make stoll throw, so the figures have to be numbers.
    EXPECT_GT(std::stoll(m[17]) + std::stoll(m[18]), 0);
    EXPECT_GT(std::stoll(m[19]) + std::stoll(m[20]), 0);
    EXPECT_LE(std::stoll(m[22]), std::stoll(m[14]));
  }
  EXPECT_LE(std::stoll(m[21]), std::stoll(m[11]));

  // The same ticket again: every stream was used.
  std::string again = speedTest(uri, ticket, ",\"streams\":4");
  // All three items fail: four streams used up a ticket made for four, so none is left for a
  // second run.
  EXPECT_EQ(countOf(again, "\"status\":\"failed\""), 3) << again;
  EXPECT_NE(b_->Stderr().find("Test data ticket refused: used before\n"), std::string::npos);
  // A one-stream ticket does not admit a stream of several, nor the other way round.
  std::string mixed = speedTest(uri, MintTestDataTicket(b_->AuthToken(), 1, TicketClock::now()), ",\"streams\":2");
  EXPECT_EQ(countOf(mixed, "\"status\":\"failed\""), 3) << mixed;
  EXPECT_NE(b_->Stderr().find("Test data ticket refused: made for 1 streams\n"), std::string::npos);
  // The sending agent's own token admits streams too, and one stream still says both sides' CPU.
  std::string one = speedTest(uri, b_->AuthToken(), ",\"streams\":1");
  EXPECT_NE(one.find(",\"streams\":1,\"stream_bps\":["), std::string::npos) << one;
  // A single stream requested through the streams member still has to bring the sending side's CPU
  // figures, so null is not accepted here.
  EXPECT_EQ(one.find("\"send_thread_us\":null"), std::string::npos) << one;

  // The position of 64 in the last row is the length of the body up to the end of the bad value:
  // 12 characters to the first colon, 38 for the quoted address, 11 for the streams key with its
  // comma and colon, and 3 for "4" in quotes. Changing the address below changes this number.
  struct Case {
    std::string members, reason;
  } refusals[] = {
      {",\"streams\":0", "Invalid streams 0: a whole number from 1 to 16 is allowed\n"},
      {",\"streams\":17", "Invalid streams 17: a whole number from 1 to 16 is allowed\n"},
      {",\"streams\":2.5", "Invalid streams 2.5: a whole number from 1 to 16 is allowed\n"},
      {",\"streams\":-1", "Invalid streams -1: a whole number from 1 to 16 is allowed\n"},
      {",\"streams\":\"4\"", "Request body contains an invalid value for the \"streams\" field (at position 64)\n"},
  };
  for (const Case& c : refusals) {
    HttpAnswer refused = post(*a_, "/rest/v1/speed", "{\"hostName\":\"https://127.0.0.1:1/rest/v1/testdata\"" + c.members + "}", authA());
    EXPECT_EQ(refused.status, 400) << c.members;
    EXPECT_EQ(refused.body, c.reason) << c.members;
  }
  // A slot out of its rule on the sending agent's test data.
  HttpAnswer badSlot = Call({.url = b_->url("/rest/v1/testdata?seconds=0&streams=4&stream=5"),
                             .headers = {bearer(b_->AuthToken())}});
  // The upper bound in the message follows the request: with streams=4, stream 5 is one too many.
  EXPECT_EQ(badSlot.status, 400);
  EXPECT_EQ(badSlot.body, "Invalid stream 5: a whole number from 1 to 4 is allowed\n");
}

TEST_F(TwoAgents, BodyRejectionsAndStaticFiles) {
  HttpAnswer unknown = post(*a_, "/rest/v1/ping", R"({"host":"x"})", authA());
  // A misspelt member is refused by name and not ignored, so "host" cannot pass for a missing
  // hostname.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Request body contains unknown field \"host\"\n");
  HttpAnswer wrongType = Call({.method = "POST", .url = a_->url("/rest/v1/connect"), .body = "{}",
                               .headers = {bearer(a_->AuthToken()), "Content-Type: text/json"}});
  // Sent through Call because post would add its own content type. The body is valid JSON, so only
  // the header can cause the refusal.
  EXPECT_EQ(wrongType.status, 415);
  EXPECT_EQ(wrongType.body, "Content-Type header is not application/json\n");

  // The folder is created while the agent is running, so the agent has to look for files at the
  // time of the request.
  fs::create_directories(dirA_.path() / "swagger");
  WriteFile(dirA_.path() / "swagger" / "notes.txt", "hello notes");
  // /rest/notes.txt is served from swagger/notes.txt in the agent's folder, and without
  // credentials.
  HttpAnswer notes = Call({.url = a_->url("/rest/notes.txt")});
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body, "hello notes");
  EXPECT_EQ(Call({.url = a_->url("/rest/missing.txt")}).status, 404);
  // The open file area under /rest/ must not extend to the API below it, which still requires
  // credentials.
  EXPECT_EQ(Call({.url = a_->url("/rest/v1/")}).status, 401);
  EXPECT_EQ(Call({.url = a_->url("/favicon.ico")}).status, 404);
  // The start page is open to GET, but HEAD on the same target is refused as a method that is not
  // allowed.
  EXPECT_EQ(Call({.method = "HEAD", .url = a_->url("/")}).status, 405);
}

}  // namespace
}  // namespace pv::test
