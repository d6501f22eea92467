// Text helpers: case folding, trimming, comma-separated lists and decimal integers.
#include "common/base/text.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// Pins down the edges of the text helpers, with tables of inputs for the list search and the
// integer parser. Each table check prints its input, so a failure names the row.
TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(EqualFold("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(EqualFold("close", "closed"));
  // These are the UTF-8 bytes of a capital and a small A with diaeresis: a case pair, but not an
  // ASCII one.
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));
}

TEST(Text, TrimmingKeepsInnerWhiteSpace) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  // Carriage returns and newlines are not blanks here; only TrimSpace removes them.
  EXPECT_EQ(TrimBlanks("\r\na\r\n"), "\r\na\r\n");
  EXPECT_EQ(TrimSpace("\r\n\v\f a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

TEST(Text, CommaListElements) {
  // The last row holds an empty element before its comma, which an empty token matches.
  struct Case {
    std::string_view list, token;
    bool has;
  } cases[] = {
      {"gzip, Chunked", "chunked", true}, {"a,b ,\tc", "c", true}, {"*", "*", true},
      {"", "x", false},                   {"ab, c", "a", false},   {"a b", "a", false},
      {" , x", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CommaListHas(c.list, c.token), c.has) << c.list << " / " << c.token;
}

TEST(Text, DecimalIntegers) {
  // An empty `{}` as the wanted value is nullopt, a refused text.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"80", 80},   {"+80", 80},  {"080", 80},   {"-5", -5},   {"0", 0},
               {"", {}},     {"+", {}},    {"-", {}},     {"+-5", {}},  {"80x", {}},
               {" 1", {}},   {"1.5", {}},  {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pv
