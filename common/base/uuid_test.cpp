#include "common/base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

TEST(UUID, CanonicalVersion4FormAndFresh) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = pv::NewUUID(), b = pv::NewUUID();
  EXPECT_TRUE(std::regex_match(a, kForm)) << a;
  EXPECT_TRUE(std::regex_match(b, kForm)) << b;
  EXPECT_NE(a, b);
}
