// The service account's identifier, against identifiers Windows gives well-known services.
#include "common/platform/system_service.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(ServiceSid, DerivedFromTheNameAsTheSystemDoes) {
  struct Case {
    const char* name;
    const char* sid;
  };
  // TrustedInstaller's identifier is the one its files carry on every Windows installation.
  for (const Case& c : {Case{"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
                        Case{"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}}) {
    auto sid = ServiceSid(c.name);
    ASSERT_TRUE(sid.ok()) << sid.message();
    EXPECT_EQ(*sid, c.sid) << c.name;
  }
  EXPECT_FALSE(ServiceSid("Dienst\xc3\xa4").ok());
}

}  // namespace
}  // namespace pv
