// Command-line options (single or double dash, "-name value" or "-name=value"), for the few
// options the programs have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace pv {

// A set of named options. Accepted forms: "-name value", "-name=value", and the same with two
// dashes; a bool option is set by "-name" alone or given "-name=true|false" (also 1/0, t/f).
// Parsing stops at the first argument that is not an option, or after "--".
// Not thread-safe; define, then parse once.
class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // Defines an integer option. *out is set to the default now and to the parsed value later.
  // Values are 64-bit integers with an optional sign, prefixes 0x 0o 0b,
  // a leading 0 for octal, "_" between digits.
  void Int(std::string name, std::int64_t defaultValue, std::string usage, std::int64_t* out);
  // Defines a bool option, default false.
  void Bool(std::string name, std::string usage, bool* out);
  // Defines a text option. *out is set to the default now and to the given text later.
  void String(std::string name, std::string defaultValue, std::string usage, std::string* out);

  // Parses argv[1..]. On a malformed command line (unknown option, bad value, missing value,
  // -h/-help/--help) writes the message and the usage text to stderr and exits with status 2.
  void Parse(int argc, char** argv);

  // The testable form of Parse, without exit: parses `args` (no program name). On failure returns
  // the error ("flag provided but not defined: -x"; "flag: help requested" for -h/-help) and sets
  // *message to what Parse would write to stderr (the error line and the usage, or for help the
  // usage alone). Options parsed before the failure keep their new values.
  Status ParseArgs(const std::vector<std::string>& args, std::string* message);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:\n" then each option, sorted by name, as
  // "  -port int\n    \tUSAGE (default 443)\n" (no default shown for 0 or false).
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage;
    bool isBool = false;
    std::int64_t intDefault = 0;
    std::int64_t* intOut = nullptr;
    bool* boolOut = nullptr;
    std::string* textOut = nullptr;
    std::string textDefault;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The `port` option of both programs: its usage text and default.
inline constexpr const char* kPortUsage = "TCP Listening Port (1-65535) - Default 443";
inline constexpr std::int64_t kDefaultPort = 443;

// The port to listen on for a `port` option value: values outside 1..65535 become 443, silently.
int PortFromFlag(std::int64_t value);

}  // namespace pv
