// The JSON request body decoder: refusals, their statuses and messages.
#include "common/http/decode_json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/process_log.h"
#include "common/json/records.h"

namespace pv {
namespace {

// A request whose body reader hands out at most `limit` bytes of `body` and says whether more
// followed, as the frame does.
http::Request makeRequest(std::string body, const char* contentType) {
  http::Request r;
  r.method = "POST";
  if (contentType) r.headers.set("Content-Type", contentType);
  // The closure owns the text, because it is called after makeRequest has returned.
  r.bodyReader = [body = std::move(body)](std::size_t limit) -> Result<http::Body> {
    // The second value is the `tooLarge` flag. With a limit of 10240, a body of 10240 bytes leaves
    // it false; one of 10241 sets it and loses its last byte.
    return http::Body{body.substr(0, limit), body.size() > limit};
  };
  return r;
}

// Goes through the public template, so the target's type information is chosen as in a handler. A
// null contentType sends no header at all, which differs from an empty one only in the request,
// not in the outcome.
template <class T>
BodyDecodeResult decode(const std::string& body, T& dst, const char* contentType = "application/json") {
  http::Request r = makeRequest(body, contentType);
  http::ResponseRecorder w;
  return decodeJSONBody(w, r, dst);
}

// `msg` is compared whole, so a change of wording in the decoder fails here.
struct Case {
  const char* name;
  std::string body;
  int status;  // 0: accepted
  std::string msg;
};

// The position counts the bytes read up to and including the offending one, so it is the
// zero-based index plus one. In {"hostname":"a",} the closing brace has index 16 and is reported
// as 17.
std::string bad(int pos) { return "Request body contains badly-formed JSON (at position " + std::to_string(pos) + ")"; }
// For a scalar the position is just past its end; for an object or array it is just past the
// opening bracket. After {"hostname": the value starts at index 12, so 1e999 gives 17 while
// {"a":1} gives 13. The field is empty when the whole body has the wrong type.
std::string badValue(const std::string& field, int pos) {
  return "Request body contains an invalid value for the \"" + field + "\" field (at position " + std::to_string(pos) +
         ")";
}
// Given when a complete value is followed by something other than white space, or by more bytes
// than the limit lets in, even if those are blank.
const std::string kSingle = "Request body must only contain a single JSON object";
const std::string kTooLarge = "Request body must not be larger than 10KB";
// Carries no position, since the input simply ended inside a value. The same ending in a body cut
// off at the limit is answered with kTooLarge instead.
const std::string kTruncated = "Request body contains badly-formed JSON";
const std::string kEmpty = "Request body must not be empty";

// {"comment":"xxx…"} of exactly `total` bytes.
std::string objectOfSize(std::size_t total) { return "{\"comment\":\"" + std::string(total - 14, 'x') + "\"}"; }

// The rows also fix which problem is reported when there are several. Syntax errors and input that
// ends early come first, then the first wrong type or unknown key, and last whatever follows the
// value. So {"hostname":5,} reports the brace at 15, although the 5 was already wrong at 13.
TEST(DecodeJSONBody, RejectionsAndAcceptances) {
  // The last two rows differ by one byte. With 10236 spaces, "null" fills the 10240 bytes held, so
  // nothing shows that the literal has ended and the answer is 413. With 10235 spaces, the last
  // byte held is a space that ends the literal, so the byte beyond the limit counts as extra
  // content and the answer is 400. The NUL row passes its length, 17, because the text would
  // otherwise stop at the NUL.
  const std::vector<Case> cases = {
      {"object", R"({"hostname":"h","port":"80","comment":"c","AuthToken":"t"})", 0, ""},
      {"null body", "null", 0, ""},
      {"empty object", " {} \n", 0, ""},
      {"empty", "", 400, kEmpty},
      {"white space only", " \r\n\t ", 400, kEmpty},
      {"number for text", R"({"hostname": 5})", 400, badValue("hostname", 14)},
      {"key in other case named by record key", R"({"HOSTNAME":5})", 400, badValue("hostname", 13)},
      {"object for text counts the brace", R"({"hostname":{"a":1}})", 400, badValue("hostname", 13)},
      {"array for text counts the bracket", R"({"hostname":[1,2]})", 400, badValue("hostname", 13)},
      {"bool for text", R"({"port":true})", 400, badValue("port", 12)},
      {"number beyond double range is a type error", R"({"hostname":1e999})", 400, badValue("hostname", 17)},
      {"whole body a text", R"("x")", 400, badValue("", 3)},
      {"whole body an array", "[1]", 400, badValue("", 1)},
      {"unknown key", R"({"host":"a"})", 400, "Request body contains unknown field \"host\""},
      {"unknown key shown with its control characters escaped", "{\"a\\tb\":1}", 400, "Request body contains unknown field \"a\\tb\""},
      {"first problem wins: unknown", R"({"host":1,"hostname":5})", 400, "Request body contains unknown field \"host\""},
      {"first problem wins: type", R"({"hostname":5,"host":1})", 400, badValue("hostname", 13)},
      {"syntax error beats earlier type error", R"({"hostname":5,})", 400, bad(15)},
      {"trailing comma", R"({"hostname":"a",})", 400, bad(17)},
      {"missing colon", R"({"hostname" "a"})", 400, bad(13)},
      {"bad escape points after the backslash", R"({"hostname":"\x"})", 400, bad(15)},
      {"bad hex digit of \\u", R"({"hostname":"\u12x4"})", 400, bad(18)},
      {"broken literal", R"({"hostname":tru})", 400, bad(16)},
      {"minus without digits", R"({"hostname":-x})", 400, bad(14)},
      {"leading zero", R"({"port":01})", 400, bad(10)},
      {"raw control character in text", "{\"hostname\":\"a\x01\"}", 400, bad(15)},
      {"NUL byte", std::string("{\"hostname\":\"a\"\0}", 17), 400, bad(16)},
      {"byte-order mark", "\xEF\xBB\xBF{}", 400, bad(1)},
      {"top-level scalar glued to more", "5x", 400, bad(2)},
      {"too deep", std::string(10001, '['), 400, bad(10001)},
      {"ends inside a text", R"({"hostname":"a)", 400, kTruncated},
      {"ends after a key", R"({"hostname")", 400, kTruncated},
      {"ends inside an escape", R"({"hostname":"\u12)", 400, kTruncated},
      {"two objects", "{}{}", 400, kSingle},
      {"object then stray text", R"({"hostname":"a"} x)", 400, kSingle},
      {"object then incomplete value", "{} {", 400, kSingle},
      {"exactly at the limit", objectOfSize(10240), 0, ""},
      {"one byte over the limit", objectOfSize(10241), 413, kTooLarge},
      {"object then white space past the limit", "{}" + std::string(10300, ' '), 400, kSingle},
      {"white space past the limit", std::string(10300, ' '), 413, kTooLarge},
      {"syntax error before the limit", "{x" + std::string(10300, ' '), 400, bad(2)},
      {"top-level scalar that reaches the limit", std::string(10236, ' ') + "null" + " ", 413, kTooLarge},
      {"top-level scalar that ends before the limit", std::string(10235, ' ') + "null" + "  ", 400, kSingle},
  };
  for (const Case& c : cases) {
    // A new target for each row, as a rejection may leave the old one partly filled.
    RequestInput dst;
    BodyDecodeResult res = decode(c.body, dst);
    if (c.status == 0) {
      EXPECT_TRUE(res.ok()) << c.name << ": " << res.malformed.msg;
    } else {
      EXPECT_EQ(res.kind, BodyDecodeResult::kMalformed) << c.name;
      EXPECT_EQ(res.malformed.status, c.status) << c.name;
      EXPECT_EQ(res.malformed.msg, c.msg) << c.name;
    }
  }
}

// Only the leading run of token characters and "/" is compared. "+" is a token character, so
// "application/json+x" stays whole and is refused, while ";" ends the run. A leading space ends it
// at once and leaves an empty type, which is refused although an empty header is accepted.
TEST(DecodeJSONBody, ContentTypeMediaType) {
  struct CT {
    const char* value;  // nullptr: no header
    bool accepted;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"application/json", true},
      {"Application/JSON; charset=UTF-8", true},
      {"application/json;charset=utf-8", true},
      {"application/jsonp", false},
      {"text/json", false},
      {"application/json+x", false},
      {" application/json", false},
  };
  for (const CT& c : cases) {
    RequestInput dst;
    BodyDecodeResult res = decode(R"({"hostname":"h"})", dst, c.value);
    const char* shown = c.value ? c.value : "(none)";
    if (c.accepted) {
      EXPECT_TRUE(res.ok()) << shown;
      EXPECT_EQ(dst.hostname, "h") << shown;
    } else {
      // The body is valid JSON, so the refusal comes from the header alone.
      EXPECT_EQ(res.malformed.status, 415) << shown;
      EXPECT_EQ(res.malformed.msg, "Content-Type header is not application/json") << shown;
    }
  }
}

// "hostName" and "hostname" fold to the same field, so "b" replaces "a".
TEST(DecodeJSONBody, FillsFieldsByFoldedKeysLaterValueWins) {
  RequestInput dst;
  ASSERT_TRUE(decode(R"({"hostName":"a","PORT":"1","hostname":"b","comment":null,"authtoken":"t"})", dst).ok());
  EXPECT_EQ(dst.hostname, "b");
  EXPECT_EQ(dst.port, "1");
  EXPECT_EQ(dst.comment, "");
  EXPECT_EQ(dst.AuthToken, "t");

  // U+017F (long s) folds with "s".
  RequestInput folded;
  // C5 BF is the UTF-8 form of that letter. The "t" after it is no hex digit, so the escape ends
  // where it should.
  ASSERT_TRUE(decode("{\"ho\xC5\xBFtname\":\"x\"}", folded).ok());
  EXPECT_EQ(folded.hostname, "x");
}

// A high surrogate followed by "x", a low one with nothing before it and the stray byte FF each
// become U+FFFD, written EF BF BD. The pair d83d de00 joins into U+1F600.
TEST(DecodeJSONBody, LoneSurrogatesAndBadBytesBecomeReplacement) {
  RequestInput dst;
  ASSERT_TRUE(decode("{\"hostname\":\"\\ud800x\\udc00\",\"comment\":\"a\xff\",\"port\":\"\\ud83d\\ude00\"}", dst).ok());
  EXPECT_EQ(dst.hostname, "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(dst.comment, "a\xEF\xBF\xBD");
  EXPECT_EQ(dst.port, "\xF0\x9F\x98\x80");  // a real pair stays one rune
}

TEST(DecodeJSONBody, NestedTypeErrorNamesDottedPath) {
  TestActionStruct dst;
  const std::string body = R"({"Inputs":{"Body":{"hostname":1}}})";
  BodyDecodeResult res = decode(body, dst);
  // The first "1" in the body is the wrong value, so its index plus one is the position just past
  // it.
  EXPECT_EQ(res.malformed.msg, badValue("Inputs.Body.hostname", static_cast<int>(body.find('1') + 1)));

  TestActionStruct listed;
  const std::string listBody = R"({"Data":[{"type":"RTT"},7]})";
  res = decode(listBody, listed);
  // List elements add nothing to the path: the bad second element is reported under "Data",
  // without an index.
  EXPECT_EQ(res.malformed.msg, badValue("Data", static_cast<int>(listBody.find('7') + 1)));
}

std::vector<std::string> logged;
void captureLog(std::string_view line) { logged.emplace_back(line); }

TEST(DecodeJSONBody, ReadErrorPassesThroughAndAnswers500) {
  http::Request r;
  r.headers.set("Content-Type", "application/json");
  r.bodyReader = [](std::size_t) -> Result<http::Body> { return Error{"read deadline passed"}; };
  http::ResponseRecorder w;
  RequestInput dst;
  BodyDecodeResult res = decodeJSONBody(w, r, dst);
  ASSERT_EQ(res.kind, BodyDecodeResult::kOther);
  EXPECT_EQ(res.other.text, "read deadline passed");

  // Cleared just before the sink goes in, so the count below covers only what AnswerBodyError
  // logs.
  logged.clear();
  SetLogSinkForTest(captureLog);
  AnswerBodyError(w, res);
  SetLogSinkForTest(nullptr);
  EXPECT_EQ(w.status, 500);
  // The client gets the general text; the cause appears only in the log.
  EXPECT_EQ(w.body, "Internal Server Error\n");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("read deadline passed"), std::string::npos);
}

TEST(DecodeJSONBody, AnswerForMalformedIsPlainText) {
  RequestInput dst;
  BodyDecodeResult res = decode(R"({"host":1})", dst);
  http::ResponseRecorder w;
  AnswerBodyError(w, res);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders.get("X-Content-Type-Options"), "nosniff");
  // The final newline is added by http::Error and is not part of the message.
  EXPECT_EQ(w.body, "Request body contains unknown field \"host\"\n");
}

TEST(WriteJSON, InfoAnswerIsOneLineInKeyOrder) {
  http::ResponseRecorder w;
  WriteJSONRecord(w, ResultInfo{"pathvane-agent", "A<1>", "d", "1.0"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(w.body, "{\"application\":\"pathvane-agent\",\"name\":\"A\\u003c1\\u003e\",\"description\":\"d\",\"version\":\"1.0\"}\n");
}

}  // namespace
}  // namespace pv
