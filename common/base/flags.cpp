// Command-line option parsing: the accepted forms, integer syntax, messages and usage text.
#include "common/base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/base/process_log.h"

namespace pv {
namespace {

// Parses command-line options into variables owned by the caller and builds the usage text.
// Defining an option writes its default and records a pointer to the target; parsing later looks
// each name up in that list, converts the value by the option's kind and writes through the
// pointer. Integer parsing separates bad syntax from values out of range, so the error text can
// tell them apart. ParseArgs does the work and returns errors, while Parse wraps it for a real
// command line and ends the process on failure. Options must therefore be defined before parsing,
// and their targets must still exist then.
enum class NumError { kNone, kSyntax, kRange };

// Setting bit 0x20 lowers ASCII letters. It alters some other characters too, but never into a
// letter, so comparing the result with letters is exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether "_" in s only ever separates digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' for none yet, '0' for a digit, '_' for an underscore, '!'
  // for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Starting as if a digit had been seen lets "0x_1F" pass.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer: optional sign, base prefix 0x 0o 0b or a leading 0 for octal, "_"
// between digits.
NumError parseInt(std::string_view text, std::int64_t* out) {
  std::string_view s = text;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return NumError::kSyntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" therefore falls to the octal branch,
    // where 'x' counts as 33 and is a syntax error. A lone "0" becomes empty there and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    // Dividing first tests whether n * base + d would exceed 64 bits without computing it. The
    // loop goes on after an overflow, so a bad character further on still makes the result a
    // syntax error.
    if (n > (UINT64_MAX - d) / base) overflow = true;
    else n = n * base + d;
  }
  // Checks the original text, since s has already lost the sign and prefix that decide where an
  // underscore may stand.
  if (underscores && !underscoreOK(text)) return NumError::kSyntax;
  // A magnitude of 2^63 fits only with a minus sign: -9223372036854775808 is accepted, the same
  // digits without the sign are out of range.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (overflow || (!neg && n >= kCutoff) || (neg && n > kCutoff)) return NumError::kRange;
  *out = neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return NumError::kNone;
}

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Escapes quotes, backslashes and control characters so a value stays on one line of the message.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') q += '\\', q += static_cast<char>(c);
    else if (c == '\n') q += "\\n";
    else if (c == '\t') q += "\\t";
    else if (c < 0x20 || c == 0x7f) q += Sprintf("\\x%02x", c);
    else q += static_cast<char>(c);
  }
  return q + "\"";
}

}  // namespace

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

// The target is written here and again by a parse, so out must not be null and must outlive the
// last parse.
void FlagSet::Int(std::string name, std::int64_t defaultValue, std::string usage, std::int64_t* out) {
  *out = defaultValue;
  // The initializers follow the field order of Flag. Parsing tells the kinds apart by isBool
  // first, then by a non-null textOut; what remains is an integer.
  flags_.push_back(Flag{std::move(name), std::move(usage), false, defaultValue, out, nullptr, nullptr, ""});
}

void FlagSet::Bool(std::string name, std::string usage, bool* out) {
  *out = false;
  flags_.push_back(Flag{std::move(name), std::move(usage), true, 0, nullptr, out, nullptr, ""});
}

void FlagSet::String(std::string name, std::string defaultValue, std::string usage, std::string* out) {
  *out = defaultValue;
  flags_.push_back(Flag{std::move(name), std::move(usage), false, 0, nullptr, nullptr, out, std::move(defaultValue)});
}

// Returns the first match, so an earlier definition wins over a later one of the same name. The
// pointer goes into flags_ and is valid only until another option is defined.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Status FlagSet::ParseArgs(const std::vector<std::string>& args, std::string* message) {
  // Cleared first, so Args is empty after a failed parse and does not show leftovers of an earlier
  // one.
  rest_.clear();
  // The message is composed before text is moved into the error; the other order would read a
  // moved-from string.
  auto fail = [&](std::string text) -> Status {
    if (message) *message = text + "\n" + Usage();
    return Error{std::move(text)};
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument or a single "-" is not an option and stays among the remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps past "--" so that it does not appear in Args.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    // Only the first '=' separates, so "--url=x=y" gives the value "x=y".
    size_t eq = name.find('=');
    bool hasValue = eq != std::string::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when the lookup fails, so a program can define its own "help" or "h".
      if (name == "help" || name == "h") {
        if (message) *message = Usage();
        return Error{"flag: help requested"};
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      // A bool option never takes the next argument: in "-show-token false", the option becomes
      // true and "false" ends the parsing as a non-option.
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *f->boolOut = *b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (f->textOut) {
      *f->textOut = value;
      continue;
    }
    // Parsing into a local leaves the target unchanged when the value is rejected.
    std::int64_t n = 0;
    NumError e = parseInt(value, &n);
    if (e != NumError::kNone)
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " +
                  (e == NumError::kRange ? "value out of range" : "parse error"));
    *f->intOut = n;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Status::Ok();
}

void FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string message;
  if (ParseArgs(args, &message).ok()) return;
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ in definition order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // The type word is added before the width test below, so "  -v" with its 4 characters keeps
    // its text on the line, while a one-letter integer option breaks.
    if (f->textOut) line += " string";
    else if (!f->isBool) line += " int";
    // A one-letter bool option keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f->textOut && !f->textDefault.empty()) line += " (default " + quote(f->textDefault) + ")";
    else if (!f->isBool && !f->textOut && f->intDefault != 0) line += " (default " + std::to_string(f->intDefault) + ")";
    out += line + "\n";
  }
  return out;
}

// The range is tested on the 64-bit value before narrowing; otherwise 4294967297 could wrap to
// port 1.
int PortFromFlag(std::int64_t value) {
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : static_cast<int>(kDefaultPort);
}

}  // namespace pv
