// Tests of the options of the frame's limits: defaults, values taken, values out of range.
#include "common/http/connection_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/process_log.h"

namespace pv {
namespace {

// Each row takes the path of a real command line: the options are defined on a new FlagSet, the
// row's arguments are parsed, and the values are applied to a default ServerSettings, which is
// compared with the row. Log lines come back through gLines, because captureLine has no state of
// its own; gLines must point to a live vector before the sink is installed.
std::vector<std::string>* gLines = nullptr;
void captureLine(std::string_view line) { gLines->emplace_back(line); }

TEST(ConnectionFlags, DefaultsValuesAndRanges) {
  struct Case {
    std::vector<std::string> args;
    std::size_t all, perAddress, budget;
    const char* logged;  // "" = nothing
  };
  const Case cases[] = {
      {{}, 1024, 256, 8 << 20, ""},
      {{"-max-connections", "4000", "-max-connections-per-address=0", "--header-budget", "64"}, 4000, 0, 64 << 20, ""},
      {{"-max-connections", "0"}, 1024, 256, 8 << 20, "Ignoring -max-connections 0: it must be from 1 to 65536; using 1024"},
      {{"-max-connections-per-address", "-1"}, 1024, 256, 8 << 20,
       "Ignoring -max-connections-per-address -1: it must be from 0 to 65536; using 256"},
      {{"-header-budget", "5000"}, 1024, 256, 8 << 20, "Ignoring -header-budget 5000: it must be from 1 to 4096; using 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    std::vector<std::string> lines;
    gLines = &lines;
    SetLogSinkForTest(captureLine);
    FlagSet flags("test");
    ConnectionFlags values;
    DefineConnectionFlags(flags, &values);
    std::string message;
    // Numbers out of range still parse, because the ranges are enforced only when the values are
    // applied.
    ASSERT_TRUE(flags.ParseArgs(c.args, &message).ok()) << message;
    ServerSettings s;
    ApplyConnectionFlags(values, s);
    SetLogSinkForTest(nullptr);
    EXPECT_EQ(s.maxConnections, c.all);
    EXPECT_EQ(s.maxConnectionsPerAddress, c.perAddress);
    // The option counts MiB but the setting counts bytes: 64 becomes 64 << 20, which is 67108864.
    EXPECT_EQ(s.headerBudget, c.budget);
    if (*c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace pv
