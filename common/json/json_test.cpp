// Record-driven JSON: writing, the lenient reader and escaping.
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json_text.h"
#include "common/json/records.h"

namespace pv {
namespace {

// A configuration-like record with every supported member type.
struct Settings {
  std::string Name = "default name";
  bool Enabled = true;
  std::int64_t Count = 7;
  int Small = 3;
  double Ratio = 0.5;
  std::vector<std::string> Tags;
  // Starts with one element so that the tests can tell three outcomes apart: left alone, replaced
  // by a new list, and reset by null.
  std::optional<std::vector<User>> Users = std::vector<User>{{"restuser", "secret"}};
};
// The pointer parameter is unnamed and never read; its type only picks the overload. The tuple
// order is the order in which the encoding tests expect the keys.
constexpr auto jsonFields(const Settings*) {
  using S = Settings;
  using json::field;
  return std::make_tuple(field("Name", &S::Name), field("Enabled", &S::Enabled), field("Count", &S::Count),
                         field("Small", &S::Small), field("Ratio", &S::Ratio), field("Tags", &S::Tags),
                         field("Users", &S::Users));
}

// Two keys that differ only in letter case.
struct CaseTwins {
  std::string lower;
  std::string upper;
};
// The lower-case key has to stay first: a key such as "Key" equals neither name exactly, and the
// reader then takes the first field that folds the same.
constexpr auto jsonFields(const CaseTwins*) {
  return std::make_tuple(json::field("key", &CaseTwins::lower), json::field("KEY", &CaseTwins::upper));
}

std::string jsonText(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

TEST(JsonQuote, GoHtmlSafeEscapes) {
  struct {
    // The input is a std::string rather than a C string because one case ends in a NUL byte, which
    // survives only through the explicit length of 5.
    std::string in, out;
  } cases[] = {
      {"plain é€😀", "\"plain é€😀\""},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}, // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},           // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.in), c.out) << c.out;
}

// Unlike the JSON form above, this quoting has short escapes for \a, \b, \f and \v, leaves '<'
// alone and keeps an invalid byte visible as \xff instead of replacing it.
TEST(JsonQuote, GoStrconvQuote) {
  using json::detail::QuoteText;
  EXPECT_EQ(QuoteText(""), R"("")");
  EXPECT_EQ(QuoteText("Inputs.Body.hostname"), R"("Inputs.Body.hostname")");
  EXPECT_EQ(QuoteText("a\"\\\a\b\f\n\r\t\v"), R"("a\"\\\a\b\f\n\r\t\v")");
  EXPECT_EQ(QuoteText(std::string("\x01\x7f\0", 3)), R"("\x01\x7f\x00")");
  EXPECT_EQ(QuoteText("\xff"), R"("\xff")");
  EXPECT_EQ(QuoteText("é😀<"), "\"é😀<\"");
  // No-break space, zero-width space and U+FEFF are valid UTF-8 but count as not printable, so
  // each is written as four hex digits.
  EXPECT_EQ(QuoteText("\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF"), R"("\u00a0\u200b\ufeff")");
  // The four bytes decode to U+E0001, which is above 0xFFFF and so takes the eight-digit form.
  EXPECT_EQ(QuoteText("\xF3\xA0\x80\x81"), R"("\U000e0001")");
}

TEST(JsonEncode, CompactRecordsNullAndEmptyLists) {
  TestActionStruct t;
  t.type = "Ping";
  t.Inputs.Body.hostname = "h";
  EXPECT_EQ(json::Encode(t),
            R"({"type":"Ping","status":"","message":"","Inputs":{"Body":{"hostname":"h","port":"","comment":"","AuthToken":""}},"Data":null})");
  // Engages the optional with an empty list, which must be written as [] and not as the null
  // expected above.
  t.Data.emplace();
  // Data is the last member, so the text from its key onwards also holds the closing brace of the
  // whole record.
  EXPECT_EQ(json::Encode(t).substr(json::Encode(t).find("\"Data\"")), R"("Data":[]})");
  t.Data->push_back({"RTT", "up", "ms", "1.5"});
  t.Data->push_back({"", "down", "", ""});
  EXPECT_EQ(json::Encode(t).substr(json::Encode(t).find("\"Data\"")),
            R"("Data":[{"type":"RTT","status":"up","unit":"ms","value":"1.5"},{"type":"","status":"down","unit":"","value":""}]})");

  PingActionStruct p;
  p.Inputs.Body = {"host", "c"};
  EXPECT_EQ(json::Encode(p),
            R"({"type":"","status":"","message":"","Inputs":{"Body":{"hostname":"host","comment":"c"}},"Data":null})");
}

// Plain notation is expected from 0.000001 up to below 1e21, and an exponent outside that range.
// The exponent has no padding zero, and negative zero keeps its sign.
TEST(JsonEncode, NumbersAsGoPrintsThem) {
  struct {
    double d;
    const char* text;
  } floats[] = {{0.5, "0.5"}, {100, "100"}, {-0.0, "-0"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {123456.789, "123456.789"}};
  for (const auto& f : floats) {
    Settings s;
    s.Ratio = f.d;
    std::string out = json::Encode(s);
    // The key in front and the comma behind pin the whole number; without the comma, "100" would
    // also be found in "1000".
    EXPECT_NE(out.find(std::string("\"Ratio\":") + f.text + ","), std::string::npos) << out;
  }
  Settings s;
  // The smallest 64-bit value has no positive counterpart in its type, so writing it by negating
  // first would overflow.
  s.Count = std::numeric_limits<std::int64_t>::min();
  s.Small = -12;
  s.Enabled = false;
  EXPECT_EQ(json::Encode(s),
            R"({"Name":"default name","Enabled":false,"Count":-9223372036854775808,"Small":-12,"Ratio":0.5,"Tags":[],)"
            R"("Users":[{"Username":"restuser","Password":"secret"}]})");
}

TEST(JsonEncode, IndentedFileForm) {
  Settings s;
  s.Name = "a<b>";
  s.Tags = {"x", "y"};
  s.Users->push_back({"bob", ""});
  EXPECT_EQ(json::EncodeIndented(s),
            "{\n"
            "    \"Name\": \"a\\u003cb\\u003e\",\n"
            "    \"Enabled\": true,\n"
            "    \"Count\": 7,\n"
            "    \"Small\": 3,\n"
            "    \"Ratio\": 0.5,\n"
            "    \"Tags\": [\n"
            "        \"x\",\n"
            "        \"y\"\n"
            "    ],\n"
            "    \"Users\": [\n"
            "        {\n"
            "            \"Username\": \"restuser\",\n"
            "            \"Password\": \"secret\"\n"
            "        },\n"
            "        {\n"
            "            \"Username\": \"bob\",\n"
            "            \"Password\": \"\"\n"
            "        }\n"
            "    ]\n"
            "}");
  // Even in the indented form an empty list stays on one line as [], while a list without a value
  // becomes null.
  s.Tags.clear();
  s.Users.reset();
  std::string out = json::EncodeIndented(s);
  EXPECT_NE(out.find("    \"Tags\": [],\n    \"Users\": null\n}"), std::string::npos) << out;
}

TEST(JsonLenient, KeysFoldUnknownIgnoredNullsAndLists) {
  Settings s;
  // The text after the closing brace is accepted because reading stops once the value is complete
  // and only a top-level scalar has its next byte checked. "other" matches no field, so its nested
  // object and array are skipped whole.
  json::LenientReport r = json::DecodeLenient(
      R"({"name":"n","ENABLED":false,"count":-3,"other":{"deep":[1,2]},"Ratio":null,"Tags":null,"Users":[{"username":"bob"},{}]} trailing junk)",
      s);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(s.Name, "n");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Count, -3);
  EXPECT_EQ(s.Ratio, 0.5);  // null leaves a value alone
  EXPECT_TRUE(s.Tags.empty());
  ASSERT_TRUE(s.Users.has_value());
  EXPECT_EQ(json::Encode(*s.Users), R"([{"Username":"bob","Password":""},{"Username":"","Password":""}])");  // replaced whole, new elements empty

  Settings n;
  EXPECT_TRUE(json::DecodeLenient(R"({"Users":null})", n).ok);
  EXPECT_FALSE(n.Users.has_value());

  CaseTwins t;
  // "KEY" also folds to the first field, so this fails if folding is tried before all the exact
  // comparisons are done.
  EXPECT_TRUE(json::DecodeLenient(R"({"KEY":"U","Key":"folded"})", t).ok);
  EXPECT_EQ(t.upper, "U");      // exact match preferred
  EXPECT_EQ(t.lower, "folded"); // otherwise the first key that folds the same
}

TEST(JsonLenient, WrongTypeSkippedRestApplied) {
  Settings s;
  // 1.5 is refused for an integer because parsing stops at the point before the text is used up,
  // and 99999999999 does not fit an int. Both leave the field as it was.
  json::LenientReport r = json::DecodeLenient(
      R"({"Name":5,"Enabled":"yes","Count":1.5,"Small":99999999999,"Tags":["a",3,"b"],"Users":{"x":1},"Ratio":2.25})", s);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.syntaxError);
  // Name, Enabled, Count and later members are all wrong here, but only the first problem is kept
  // for the report.
  EXPECT_NE(r.error.find("\"Name\""), std::string::npos) << r.error;  // the first problem
  EXPECT_EQ(s.Name, "default name");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Small, 3);
  // The list grows before the type of the element is checked, so the refused 3 leaves an empty
  // string in the middle.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(s.Users.has_value());
  // An object where a list belongs never reaches the step that empties the list, so the default
  // user remains.
  EXPECT_EQ(s.Users->size(), 1u);
  EXPECT_EQ(s.Ratio, 2.25);
}

TEST(JsonLenient, DoubleRangeAsGo) {
  Settings s;
  EXPECT_TRUE(json::DecodeLenient(R"({"Ratio":-1e-400,"Count":9223372036854775807})", s).ok);
  // The result is negative zero, which compares equal to 0.0, so the sign is not checked here.
  EXPECT_EQ(s.Ratio, 0.0);  // underflow reads as zero
  EXPECT_EQ(s.Count, std::numeric_limits<std::int64_t>::max());
  // Both numbers are valid JSON but too large for their fields, which makes them type errors, not
  // syntax errors; the fields keep the values of the first call.
  json::LenientReport r = json::DecodeLenient(R"({"Ratio":1e400,"Count":9223372036854775808})", s);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.syntaxError);
  EXPECT_EQ(s.Ratio, 0.0);
  EXPECT_EQ(s.Count, std::numeric_limits<std::int64_t>::max());
}

TEST(JsonLenient, InvalidJsonChangesNothing) {
  // Several inputs hold a good "Name" before the error. ReadValue stores values as it goes, so
  // these cases check that none of that shows in the caller's record. The last one nests beyond
  // kMaxDepth, 10000.
  const std::string inputs[] = {
      R"({"Name":"x","Count":)",       // ends inside
      R"({"Name":"x",})",              // trailing comma
      "\xEF\xBB\xBF{\"Name\":\"x\"}",  // byte-order mark
      "",                              // empty file
      R"({"Name":"x","Tags":[)" + std::string(10001, '[') + "]]}",  // too deep
  };
  for (const std::string& in : inputs) {
    Settings s;
    s.Name = "kept";
    json::LenientReport r = json::DecodeLenient(in, s);
    EXPECT_FALSE(r.ok) << in.substr(0, 40);
    EXPECT_TRUE(r.syntaxError) << in.substr(0, 40);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(s.Name, "kept") << in.substr(0, 40);
  }
}

TEST(JsonLenient, TextsRoundTripAndBadUtf8Replaced) {
  TestActionStruct t;
  t.type = "Connect";
  t.message = "a<&>\x01\"\\\xE2\x80\xA8";
  t.Inputs.Body = {"h", "80", "c", "tok"};
  t.Data = std::vector<ResultDataStruct>{{"RTT", "up", "ms", "12.3456"}};
  TestActionStruct back;
  ASSERT_TRUE(json::DecodeLenient(json::Encode(t), back).ok);
  EXPECT_EQ(json::Encode(back), json::Encode(t));
  // Compared directly as well, since two different strings can encode to the same text, for
  // instance when invalid bytes are replaced.
  EXPECT_EQ(back.message, t.message);

  User u;
  // The raw byte 0xFF and the unpaired surrogate escape take different paths in the reader, yet
  // each must end as one U+FFFD, the bytes EF BF BD.
  ASSERT_TRUE(json::DecodeLenient("{\"Username\":\"a\xff\\ud800\"}", u).ok);
  EXPECT_EQ(u.Username, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pv
