// Bearer token checks of the Authorization header.
#include "common/http/bearer_token.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(BearerToken, CutTable) {
  struct Case {
    const char* header;
    const char* token;
    bool ok;
  } cases[] = {
      {"Bearer tok", "tok", true},
      {"Bearer   tok \t", "tok", true},     // white space around the token is trimmed
      {"xyzBearer tok", "tok", true},       // the cut is anywhere in the value
      {"Bearertok", "tok", true},
      {"Bearer", "", false},                // only the word, even with no server token
      {"Bearer ", "", false},
      {"Bearer tok", "", false},            // no server token: nothing matches
      {"Bearer Bearer tok", "tok", false},  // three pieces
      {"Bearer tokBearer", "tok", false},
      {"bearer tok", "tok", false},         // letter case counts
      {"Bearer tok2", "tok", false},
      {"Bearer to", "tok", false},
      {"", "tok", false},
      {"Basic YWRtaW46eA==", "tok", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerTokenMatches(c.header, c.token), c.ok) << c.header << " / " << c.token;
}

}  // namespace
}  // namespace pv
