// Reads one JSON value into a described record with RapidJSON's SAX reader (iterative, numbers
// as text), keeping the kit's decoding rules and error positions.
#include "common/json/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "common/json/json_text.h"

namespace pv::json::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the JSON number that starts at s[i], or 0 when none starts there.
std::size_t numberLength(std::string_view s, std::size_t i) {
  std::size_t n = s.size(), j = i;
  auto digits = [&](std::size_t k) {
    while (k < n && isDigit(s[k])) ++k;
    return k;
  };
  if (j < n && s[j] == '-') ++j;
  if (j >= n) return 0;
  if (s[j] == '0') {
    ++j;
  } else if (s[j] >= '1' && s[j] <= '9') {
    j = digits(j);
  } else {
    return 0;
  }
  if (j < n && s[j] == '.') {
    if (j + 1 >= n || !isDigit(s[j + 1])) return 0;
    j = digits(j + 1);
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    if (k >= n || !isDigit(s[k])) return 0;
    j = digits(k);
  }
  return j - i;
}

unsigned hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v = v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool isEscapeU(std::string_view s, std::size_t i) {
  return i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && isHex(s[i + 2]) && isHex(s[i + 3]) &&
         isHex(s[i + 4]) && isHex(s[i + 5]);
}

// Rewrites, without changing any length, what the reader accepts and RapidJSON refuses: a surrogate
// escape that is not part of a pair becomes \ufffd (what it decodes to), and every number of
// three or more characters becomes 0.0… (RapidJSON refuses numbers beyond the double range;
// the stored value is read from the original text).
void prepare(std::string& s) {
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (!isEscapeU(s, i)) {
        i += 2;
      } else {
        unsigned u = hex4(s, i + 2);
        if (u >= 0xD800 && u <= 0xDBFF && isEscapeU(s, i + 6)) {
          unsigned low = hex4(s, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += 6;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      std::size_t len = numberLength(s, i);
      if (len >= 3) {
        s[i] = '0';
        s[i + 1] = '.';
        for (std::size_t k = i + 2; k < i + len; ++k) s[k] = '0';
      }
      i += len ? len : 1;
    } else {
      ++i;
    }
  }
}

// Whether a number text out of the double range is too small rather than too large: the reader
// takes the former as zero and refuses the latter.
bool underflows(std::string_view t) {
  long magnitude = 0;  // decimal position of the first significant digit
  std::size_t i = (t[0] == '-') ? 1 : 0;
  bool seenNonZero = false;
  for (; i < t.size() && isDigit(t[i]); ++i) {
    if (t[i] != '0') seenNonZero = true;
    if (seenNonZero) ++magnitude;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigit(t[i]); ++i) {
      if (seenNonZero) continue;
      if (t[i] != '0') seenNonZero = true;
      else --magnitude;
    }
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    bool neg = t[++i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  return magnitude + exp <= 0;
}

template <class N>
bool parseInteger(std::string_view t, N& out) {
  N v{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return false;
  out = v;
  return true;
}

bool parseDouble(std::string_view t, double& out) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ptr != t.data() + t.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    if (!underflows(t)) return false;
    v = t[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  out = v;
  return true;
}

std::string describeByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = QuoteText(std::string(1, static_cast<char>(c)));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  Decoder(std::string_view text, rapidjson::MemoryStream& stream, const TypeInfo* root, void* out, bool rejectUnknown)
      : text_(text), stream_(stream), root_(root), out_(out), rejectUnknown_(rejectUnknown) {}

  ReadResult result;
  bool rootScalar = false;

  bool Null() {
    Slot s = next(false);
    if (s.type && s.type->kind == Kind::kList) s.type->setNull(s.addr);
    return true;
  }
  bool Bool(bool b) {
    Slot s = next(false);
    if (!s.type) return true;
    if (s.type->kind == Kind::kBool) {
      *static_cast<bool*>(s.addr) = b;
    } else {
      typeError("bool", stream_.Tell());
    }
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    Slot s = next(false);
    if (!s.type) return true;
    std::size_t end = stream_.Tell();
    std::string_view t = text_.substr(end - length, length);  // the original, not the rewritten text
    bool stored = false;
    switch (s.type->kind) {
      case Kind::kInt64: stored = parseInteger(t, *static_cast<std::int64_t*>(s.addr)); break;
      case Kind::kInt: stored = parseInteger(t, *static_cast<int*>(s.addr)); break;
      case Kind::kDouble: stored = parseDouble(t, *static_cast<double*>(s.addr)); break;
      default: break;
    }
    if (!stored) typeError("number " + std::string(t), end);
    return true;
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    Slot s = next(false);
    if (!s.type) return true;
    if (s.type->kind == Kind::kString) {
      *static_cast<std::string*>(s.addr) = ToValidUtf8(std::string_view(str, length));
    } else {
      typeError("string", stream_.Tell());
    }
    return true;
  }
  bool StartObject() {
    if (frames_.size() >= kMaxDepth) return tooDeep();
    Slot s = next(true);
    if (s.type && s.type->kind == Kind::kRecord) {
      frames_.push_back(Frame{Frame::kRecord, s.type, s.addr, nullptr, path_.size()});
      return true;
    }
    // RapidJSON calls this before taking the brace; the error position counts the brace.
    if (s.type) typeError("object", stream_.Tell() + 1);
    frames_.push_back(Frame{Frame::kSkip, nullptr, nullptr, nullptr, path_.size()});
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    Frame& f = frames_.back();
    if (f.kind != Frame::kRecord) return true;
    std::string key = ToValidUtf8(std::string_view(str, length));
    f.field = match(f.type, key);
    path_.resize(f.pathBase);
    if (f.field) {
      if (!path_.empty()) path_ += '.';
      path_ += f.field->key;
    } else if (rejectUnknown_ && result.problem == ReadResult::kNone) {
      result.problem = ReadResult::kUnknownField;
      result.field = key;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return pop(); }
  bool StartArray() {
    if (frames_.size() >= kMaxDepth) return tooDeep();
    Slot s = next(true);
    if (s.type && s.type->kind == Kind::kList) {
      s.type->setEmpty(s.addr);
      frames_.push_back(Frame{Frame::kList, s.type, s.addr, nullptr, path_.size()});
      return true;
    }
    if (s.type) typeError("array", stream_.Tell() + 1);
    frames_.push_back(Frame{Frame::kSkip, nullptr, nullptr, nullptr, path_.size()});
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return pop(); }

 private:
  // Stops the reader; RapidJSON then reports the bracket that went too deep.
  static bool tooDeep() { return false; }

  struct Frame {
    enum Kind { kRecord, kList, kSkip } kind;
    const TypeInfo* type;     // the record or list type
    void* addr;               // the record or list being filled
    const FieldInfo* field;   // kRecord: the field of the current key; null when unknown
    std::size_t pathBase;     // length of path_ when the frame began
  };
  // Where the next value goes; type null means it is skipped.
  struct Slot {
    const TypeInfo* type;
    void* addr;
  };

  Slot next(bool container) {
    if (frames_.empty()) {
      rootScalar = !container;
      return {root_, out_};
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kRecord:
        if (!f.field) return {nullptr, nullptr};
        return {f.field->type, f.field->member(f.addr)};
      case Frame::kList:
        return {f.type->element, f.type->append(f.addr)};
      case Frame::kSkip:
        break;
    }
    return {nullptr, nullptr};
  }

  bool pop() {
    path_.resize(frames_.back().pathBase);
    frames_.pop_back();
    return true;
  }

  static const FieldInfo* match(const TypeInfo* record, const std::string& key) {
    for (const FieldInfo& f : record->fields)
      if (f.key == key) return &f;
    for (const FieldInfo& f : record->fields)
      if (KeysFold(f.key, key)) return &f;
    return nullptr;
  }

  void typeError(std::string what, std::size_t offset) {
    if (result.problem != ReadResult::kNone) return;
    result.problem = ReadResult::kTypeError;
    result.field = path_;
    result.typeOffset = offset;
    result.typeText = std::move(what);
  }

  std::string_view text_;
  rapidjson::MemoryStream& stream_;
  const TypeInfo* root_;
  void* out_;
  bool rejectUnknown_;
  std::vector<Frame> frames_;
  std::string path_;
};

}  // namespace

ReadResult ReadValue(std::string_view text, const TypeInfo* type, void* out, bool rejectUnknown) {
  std::string work(text);
  prepare(work);
  rapidjson::MemoryStream stream(work.data(), work.size());
  Decoder decoder(text, stream, type, out, rejectUnknown);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, decoder);

  const std::size_t n = text.size();
  // A syntax error at the byte with 0-based index `at`; at the end of the text it is an
  // unexpected end instead.
  auto syntaxAt = [&](std::size_t at, const char* context) {
    ReadResult r;
    if (at >= n) {
      r.kind = ReadResult::kUnexpectedEnd;
      r.syntaxText = "unexpected end of JSON input";
      return r;
    }
    r.kind = ReadResult::kSyntax;
    r.position = at + 1;
    r.syntaxText = "invalid character " + describeByte(static_cast<unsigned char>(text[at])) + " " + context;
    return r;
  };

  if (parsed.IsError()) {
    std::size_t o = parsed.Offset();
    switch (parsed.Code()) {
      case rapidjson::kParseErrorDocumentEmpty:
        if (o >= n) {
          ReadResult r;
          r.kind = ReadResult::kEmpty;
          r.syntaxText = "EOF";
          return r;
        }
        return syntaxAt(o, "looking for beginning of value");  // a NUL byte
      case rapidjson::kParseErrorStringEscapeInvalid:
        // RapidJSON points at the backslash, the error position is the character after it; a raw control
        // character is reported where it stands by both.
        if (o < n && text[o] == '\\') return syntaxAt(o + 1, "in string escape code");
        return syntaxAt(o, "in string literal");
      case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
        std::size_t at = o + 2;
        while (at < o + 6 && at < n && isHex(text[at])) ++at;
        return syntaxAt(at, "in \\u hexadecimal character escape");
      }
      case rapidjson::kParseErrorTermination:
        return syntaxAt(o, "exceeded max depth");  // the only reason the decoder stops
      default:
        return syntaxAt(o, "in JSON value");
    }
  }

  ReadResult r = std::move(decoder.result);
  r.kind = ReadResult::kOk;
  r.end = stream.Tell();
  if (decoder.rootScalar) {
    // A top-level scalar has only ended when the next byte is seen.
    if (r.end < n && !isSpace(text[r.end])) return syntaxAt(r.end, "after top-level value");
    r.openEnd = r.end >= n;
  }
  return r;
}

LenientReport decodeLenient(std::string_view text, const TypeInfo* type, void* out) {
  ReadResult r = ReadValue(text, type, out, false);
  LenientReport report;
  switch (r.kind) {
    case ReadResult::kEmpty:
    case ReadResult::kUnexpectedEnd:
      report = {false, true, r.syntaxText};
      break;
    case ReadResult::kSyntax:
      report = {false, true, r.syntaxText + " (at position " + std::to_string(r.position) + ")"};
      break;
    case ReadResult::kOk:
      if (r.problem == ReadResult::kTypeError)
        report = {false, false,
                  "cannot read " + r.typeText + " into the " + QuoteText(r.field) + " field (at position " +
                      std::to_string(r.typeOffset) + ")"};
      break;
  }
  return report;
}

}  // namespace pv::json::detail
