// The agent's access control: who each route lets through.
#include "agent/access_control.h"

#include <gtest/gtest.h>

namespace pv::agent {
namespace {

TEST(BearerToken, OnlyTheExactTokenAfterOneBearerWord) {
  const std::string token = "abcDEF123-abcDEF123-abcDEF123-ab";
  struct Case {
    std::string header;
    bool valid;
  } cases[] = {
      {"Bearer " + token, true},
      {"Bearer      " + token + "   ", true},
      {"Token Bearer " + token, true},  // text before the word is ignored
      {"Bearer" + token, true},
      {"bearer " + token, false},
      {"Bearer " + token + " Bearer " + token, false},
      {"Bearer " + std::string("ABCdef123-abcDEF123-abcDEF123-ab"), false},
      {"Bearer " + token.substr(1), false},
      {"Basic " + token, false},
      {"", false},
      {"Bearer ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasValidBearerToken(c.header, token), c.valid) << c.header;
  EXPECT_FALSE(HasValidBearerToken("Bearer ", ""));
  EXPECT_FALSE(HasValidBearerToken("Bearer", ""));
}

}  // namespace
}  // namespace pv::agent
