// Standard base64: round trips, line breaks and the decoder's error texts.
#include "common/base/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace pv {
namespace {

// Checks the encoder and decoder against each other and against fixed texts. The round trips cover
// every remainder of length modulo three, and a separate table pins the exact position in each
// decoding error.
TEST(Base64, RoundTripsAndPads) {
  // The explicit length keeps the leading zero byte in the last sample, and 0xff checks that bytes
  // are not sign-extended.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    std::string enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64, LineBreaksSkippedAndErrorsNameTheByte) {
  auto dec = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, "foobar");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9vYg=", "illegal base64 data at input byte 7"},
  };
  // The position depends on the kind of error: a stray character or misplaced '=' is named itself,
  // an unpadded tail by its group's start, and incomplete padding by the text's length.
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pv
