// Request and answer types: headers, queries, percent-coding, basic credentials.
#include "common/http/http.h"

#include <gtest/gtest.h>

namespace pv::http {
namespace {

// Checks the request and answer helpers without a socket: requests are built by hand with just the
// fields a helper reads, and the error answer goes into an in-memory recorder. Each test makes its
// own objects, so their order does not matter.
TEST(Http, QueryValueTakesTheFirstDecodedValue) {
  Request r;
  // The repeated seconds yields 5, the first; flag has no "=" yet counts as present with an empty
  // value, unlike missing.
  r.rawQuery = "seconds=5&seconds=9&name=a%20b+c&flag&empty=";
  EXPECT_EQ(QueryParam(r, "seconds"), "5");
  EXPECT_EQ(QueryValue(r, "name"), "a b c");
  EXPECT_EQ(QueryParam(r, "flag"), "");
  EXPECT_EQ(QueryParam(r, "missing"), std::nullopt);
  EXPECT_EQ(QueryValue(r, "missing"), "");
}

TEST(Http, BasicAuthParsesOnlyWellFormedValues) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* pass;
  } cases[] = {
      {"Basic b3A6cGE6c3M=", true, "op", "pa:ss"},  // op:pa:ss, password keeps its colons
      {"basic b3A6cGE6c3M=", true, "op", "pa:ss"},
      {"Basic bm9jb2xvbg==", false, "", ""},          // "nocolon"
      {"Basic !!!", false, "", ""},
      {"Bearer b3A6cGE6c3M=", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    // The empty row leaves the field out altogether, so it covers an absent header.
    if (*c.header) r.headers.set("Authorization", c.header);
    BasicCredentials b = BasicAuth(r);
    EXPECT_EQ(b.ok, c.ok) << c.header;
    EXPECT_EQ(b.username, c.user) << c.header;
    EXPECT_EQ(b.password, c.pass) << c.header;
  }
}

TEST(Http, HeadersIgnoreLetterCase) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  // Both values, added under different spellings, must collapse into one entry.
  h.set("Content-type", "c");
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.get("content-type"), "c");
}

TEST(Http, ErrorAnswerIsPlainTextWithNewline) {
  ResponseRecorder w;
  // A type the handler had already set, which Error must replace.
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  Error(w, "Unauthorized.", 401);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "Unauthorized.\n");
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders.get("X-Content-Type-Options"), "nosniff");
}

TEST(Http, PercentCodingAndSniffing) {
  // %zz is not hex and %4 is cut short, so both stay as written.
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4", false), "a/b%zz%4");
  EXPECT_EQ(PercentEncode("a b/é~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(DetectContentType("Hello World!"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <html><body>"), "text/html; charset=utf-8");
  // The explicit length keeps the leading zero byte from ending the string at once.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace pv::http
