// The test data stream: its length rules and its content.
#include "common/http/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>


namespace pv {
namespace {

TEST(TestData, SecondsRules) {
  struct Case {
    std::string query;
    std::int64_t seconds;
  } cases[] = {
      {"", 1},           {"seconds=", 1},      {"seconds=abc", 1},  {"seconds=5", 5},
      {"seconds=%2B7", 7}, {"seconds=+7", 1} /* "+" in a query is a blank */, {"seconds=-2", -2},   {"seconds=0", 0},    {"seconds=5x", 1},
      {"seconds=+-5", 1}, {"seconds=99999999999999999999", 1},       {"seconds=9223372036854775807", INT64_MAX},
      {"seconds=3&seconds=9", 3},             {"other=4", 1},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.query;
    EXPECT_EQ(TestDataSeconds(r), c.seconds) << c.query;
  }
}

TEST(TestData, NoTimeLeftStillSendsOneBlockOfLettersAndDigits) {
  for (const char* query : {"seconds=0", "seconds=-3"}) {
    http::ResponseRecorder w;
    http::Request r;
    r.rawQuery = query;
    TestData(w, r);
    EXPECT_EQ(w.status, 200) << query;
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain") << query;
    ASSERT_EQ(w.body.size(), 1024u) << query;
    EXPECT_EQ(w.body.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace pv
