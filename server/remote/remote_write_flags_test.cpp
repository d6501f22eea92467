// Tests of the remote-write options: what they give and what they refuse.
#include "server/remote/remote_write_flags.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

// Runs RemoteWriteSettingsFrom over a table of option sets and checks either the settings or the
// refusal. Token files are made in a temporary folder first, one with a token and one with only a
// line break. A refused row must contain its expected text and be of kind kInvalid; an accepted
// row must carry its values into the settings.
TEST(RemoteWriteFlagsTest, GiveTheSettingsOrRefuseWithTheOptionsName) {
  test::TempFolder tmp;
  const std::string token = (tmp.path() / "token").string();
  const std::string empty = (tmp.path() / "empty").string();
  // The unnamed stream closes at the end of the statement, so the content is written before the
  // options are read.
  std::ofstream(token) << "s3cret\n";
  std::ofstream(empty) << "\n";
  struct Case {
    RemoteWriteFlags flags;
    std::string error;  // "" = ok
  };
  // Each refused row breaks one rule and keeps the other options valid, so its error can come from
  // that rule alone.
  const Case cases[] = {
      {{"", "", "", 64}, ""},
      {{"http://127.0.0.1:9090/api/v1/write", "", "", 64}, ""},
      {{"https://vm.example.net/api/v1/write", token, "/etc/ca.pem", 1}, ""},
      {{"ftp://x/", "", "", 64}, "-remote-write-url must begin with http:// or https://"},
      {{"http:///api/v1/write", "", "", 64}, "-remote-write-url has no host"},
      {{"https://user:pw@vm/api/v1/write", "", "", 64}, "-remote-write-url may not hold a user or password"},
      {{"http://vm/a b", "", "", 64}, "-remote-write-url may not hold blanks or control characters"},
      {{"http://vm/", "", "", 0}, "-remote-write-queue must be from 1 to 1048576 MiB"},
      {{"http://vm/", "", "", kMaxRemoteWriteQueueMiB + 1}, "-remote-write-queue must be from 1"},
      {{"http://vm/", (tmp.path() / "missing").string(), "", 64}, "-remote-write-token-file: open "},
      {{"http://vm/", empty, "", 64}, "holds no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.url);
    Result<RemoteWriteSettings> s = RemoteWriteSettingsFrom(c.flags, "rw");
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      // The text is searched for anywhere, because "holds no token" follows the option's name and
      // the file's path.
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
      EXPECT_EQ(s.error().kind, ErrorKind::kInvalid);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(s->url, c.flags.url);
    // An empty URL returns early, so the queue and token fields were not filled from the options.
    if (c.flags.url.empty()) continue;
    EXPECT_EQ(s->queue.maxBytes, static_cast<std::uint64_t>(c.flags.queueMiB) << 20);
    EXPECT_EQ(s->queue.folder, "rw");
    EXPECT_EQ(s->bearerToken, c.flags.tokenFile.empty() ? "" : "s3cret");
    EXPECT_EQ(s->caFile, c.flags.caFile);
  }
}

}  // namespace
}  // namespace pv::server
