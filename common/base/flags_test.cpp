// Tests of the option parser with the programs' `port` and `show-token` options.
#include "common/base/flags.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// Runs the option parser over tables of command lines and compares the targets, the remaining
// arguments, the error and the usage text. Most cases go through ParseArgs, which returns its
// errors and can be checked in the same process. Parse ends the process on failure, so it is run
// in death tests that look at the exit status and standard error. Each case builds a new FlagSet
// with new targets, so no result carries over from the one before.
struct FlagCase {
  std::vector<std::string> args;
  // Compared only for rows without an error, as are showToken and rest; the 443 in failing rows is
  // a filler.
  std::int64_t port;       // the parsed value when ok
  bool showToken;
  std::string error;       // "" = ok
  // The default lets rows that leave no arguments omit this field.
  std::vector<std::string> rest = {};
};

TEST(FlagsTest, ParsesLikeGo) {
  // The integer rows follow the base rules: "0x1F" is 1 * 16 + 15 = 31, "017" is octal, 1 * 8 + 7
  // = 15, and "089" fails because 8 is not an octal digit.
  const FlagCase cases[] = {
      {{}, 443, false, ""},
      {{"-port", "8443"}, 8443, false, ""},
      {{"-port=8443"}, 8443, false, ""},
      {{"--port=8443"}, 8443, false, ""},
      {{"--port", "8443"}, 8443, false, ""},
      {{"-port", "0x1F"}, 31, false, ""},
      {{"-port", "0o17"}, 15, false, ""},
      {{"-port", "017"}, 15, false, ""},
      {{"-port", "0b101"}, 5, false, ""},
      {{"-port", "-5"}, -5, false, ""},
      {{"-port", "+7"}, 7, false, ""},
      {{"-port", "8_443"}, 8443, false, ""},
      {{"-port", "0"}, 0, false, ""},
      {{"-port", "-9223372036854775808"}, INT64_MIN, false, ""},
      {{"-show-token"}, 443, true, ""},
      {{"-show-token=false", "-port", "1"}, 1, false, ""},
      {{"-show-token=T"}, 443, true, ""},
      // Parsing stops at the first non-option and after "--".
      {{"serve", "-port", "1"}, 443, false, "", {"serve", "-port", "1"}},
      {{"-port", "2", "--", "-port", "3"}, 2, false, "", {"-port", "3"}},
      {{"-", "-port", "3"}, 443, false, "", {"-", "-port", "3"}},
      {{"-port", "abc"}, 443, false, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "8_"}, 443, false, "invalid value \"8_\" for flag -port: parse error"},
      {{"-port", "0x"}, 443, false, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "089"}, 443, false, "invalid value \"089\" for flag -port: parse error"},
      {{"-port", ""}, 443, false, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, 443, false,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port"}, 443, false, "flag needs an argument: -port"},
      {{"-x"}, 443, false, "flag provided but not defined: -x"},
      {{"--nope=1"}, 443, false, "flag provided but not defined: -nope"},
      {{"---port=1"}, 443, false, "bad flag syntax: ---port=1"},
      {{"-=1"}, 443, false, "bad flag syntax: -=1"},
      {{"-show-token=maybe"}, 443, false, "invalid boolean value \"maybe\" for -show-token: parse error"},
      {{"-h"}, 443, false, "flag: help requested"},
      {{"--help"}, 443, false, "flag: help requested"},
  };
  for (const auto& c : cases) {
    // Brackets around each argument keep empty ones visible in the failure trace.
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    FlagSet fs("pathvane");
    // Starts at 0, not 443, so the row with no arguments shows that defining the option writes the
    // default.
    std::int64_t port = 0;
    bool show = false;
    fs.Int("port", kDefaultPort, kPortUsage, &port);
    fs.Bool("show-token", "print the token and exit", &show);
    std::string message;
    Status st = fs.ParseArgs(c.args, &message);
    // Covers both outcomes, since a successful parse is expected to have an empty message.
    EXPECT_EQ(st.message(), c.error);
    if (!c.error.empty()) {
      // The message is the error line, then the usage text (help: the usage alone).
      std::string expected = (c.error == "flag: help requested" ? "" : c.error + "\n") + fs.Usage();
      EXPECT_EQ(message, expected);
      continue;
    }
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(show, c.showToken);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagsTest, UsageText) {
  FlagSet fs("pathvane-agent");
  std::int64_t port = 0, zero = 0;
  bool show = false, v = false;
  fs.Int("port", kDefaultPort, kPortUsage, &port);
  fs.Bool("show-token", "print the token", &show);
  fs.Bool("v", "verbose", &v);
  // Defined last but expected first, which shows the sorting by name. Its default of 0 must not
  // appear in the text.
  fs.Int("count", 0, "how many", &zero);
  EXPECT_EQ(fs.Usage(),
            "Usage of pathvane-agent:\n"
            "  -count int\n    \thow many\n"
            "  -port int\n    \tTCP Listening Port (1-65535) - Default 443 (default 443)\n"
            "  -show-token\n    \tprint the token\n"
            "  -v\tverbose\n");
}

TEST(FlagsTest, TextOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string url, error;
  };
  const Case cases[] = {
      {{}, "none", ""},
      {{"-url", "http://a/b"}, "http://a/b", ""},
      {{"--url=x=y"}, "x=y", ""},
      {{"-url="}, "", ""},
      {{"-url", "-port"}, "-port", ""},  // a value is taken as it is, dashes and all
      {{"-url"}, "none", "flag needs an argument: -url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    FlagSet fs("pathvane");
    std::string url;
    fs.String("url", "none", "where to", &url);
    // Passing null for the message covers callers that want only the returned status.
    EXPECT_EQ(fs.ParseArgs(c.args, nullptr).message(), c.error);
    // "-url=" replaces the default with an empty string, while "-url" without a value fails and
    // leaves "none" in place.
    EXPECT_EQ(url, c.url);
    // The text is the same for each row because Usage prints the default stored at definition, not
    // the target's current value.
    EXPECT_EQ(fs.Usage(), "Usage of pathvane:\n  -url string\n    \twhere to (default \"none\")\n");
  }
}

TEST(FlagsTest, MalformedCommandLineExitsWithStatus2) {
  // Runs Parse on a made-up command line. EXPECT_EXIT needs the process to end, so the closing
  // exit with 0 marks that Parse returned, as opposed to its own exit with 2.
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("pathvane");
    std::int64_t port = 0;
    fs.Int("port", kDefaultPort, kPortUsage, &port);
    // Parse skips the first entry as the program name and does not write to it.
    std::vector<char*> argv{const_cast<char*>("pathvane")};
    // The pointers refer to the strings in args, which is held by value and so stays alive during
    // Parse.
    for (auto& a : args) argv.push_back(a.data());
    fs.Parse(static_cast<int>(argv.size()), argv.data());
    std::exit(0);
  };
  // The expected text is a pattern searched for in the child's standard error, so it can stop
  // partway through the usage.
  EXPECT_EXIT(parse({"-port", "abc"}), ::testing::ExitedWithCode(2),
              "invalid value \"abc\" for flag -port: parse error\nUsage of pathvane:\n  -port int");
  EXPECT_EXIT(parse({"-help"}), ::testing::ExitedWithCode(2), "Usage of pathvane:");
  EXPECT_EXIT(parse({"-port", "8443"}), ::testing::ExitedWithCode(0), "");
}

TEST(FlagsTest, PortFromFlag) {
  // 1 and 65535 are the last values kept, 0 and 65536 the first replaced. 70000 would become 4464
  // if it were cut to 16 bits, so it shows that the value is compared whole.
  const std::pair<std::int64_t, int> cases[] = {
      {1, 1}, {8443, 8443}, {65535, 65535}, {0, 443}, {-5, 443}, {65536, 443}, {70000, 443}, {INT64_MIN, 443}};
  for (auto [in, out] : cases) EXPECT_EQ(PortFromFlag(in), out) << in;
}

}  // namespace
}  // namespace pv
