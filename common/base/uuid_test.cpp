// Random UUIDs and the canonical form check.
#include "common/base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

// Matches fresh UUIDs against a pattern with fixed version and variant digits, then tries the form
// check on near misses.
TEST(UUID, CanonicalVersion4FormAndFresh) {
  static const std::regex kForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = pv::NewUUID(), b = pv::NewUUID();
  EXPECT_TRUE(std::regex_match(a, kForm)) << a;
  EXPECT_TRUE(std::regex_match(b, kForm)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(pv::IsCanonicalUUID(a));
}

TEST(UUID, OnlyTheCanonicalFormPasses) {
  // Version digit 1 and variant digit 0 could not come from NewUUID, yet the form check accepts
  // them.
  EXPECT_TRUE(pv::IsCanonicalUUID("0f8c2a64-9d51-1c0e-0a77-5b1e2f3d4c5a"));  // any version
  // The row with a trailing hyphen has the right length of 36, so only the hyphen positions rule
  // it out; the last row fails on its g.
  for (const char* text : {"", "a/b/c", "../0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c", "0F8C2A64-9D51-4C0E-8A77-5B1E2F3D4C5A",
                           "0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5", "0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a0",
                           "0f8c2a649d51-4c0e-8a77-5b1e2f3d4c5a-", "0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5g"}) {
    EXPECT_FALSE(pv::IsCanonicalUUID(text)) << text;
  }
}
