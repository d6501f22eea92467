// Configuration text: missing, unreadable and invalid files.
#include "common/secrets/config_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_folder.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string Name = "default";
};
constexpr auto jsonFields(const Sample*) { return std::make_tuple(json::field("Name", &Sample::Name)); }

TEST(ConfigText, TellsMissingFromUnreadableFromInvalid) {
  test::TempFolder dir("pv-config-text-");
  const fs::path file = dir.path() / "config.json";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file; "/": a folder in its place
    std::optional<ConfigFileState> state;  // nullopt: an error
    std::string kept;
  } cases[] = {
      {"missing", std::nullopt, ConfigFileState::kMissing, "default"},
      {"folder in its place", "/", std::nullopt, "default"},
      {"not JSON", "{\"Name\": ", ConfigFileState::kInvalid, "default"},
      {"valid", R"({"name": "mine"})", ConfigFileState::kRead, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.content == "/") fs::create_directory(file);
    else if (c.content) std::ofstream(file) << *c.content;
    Sample cfg;
    auto state = ReadConfigFile(file, cfg);
    if (c.state) {
      ASSERT_TRUE(state.ok()) << state.message();
      EXPECT_EQ(*state, *c.state);
    } else {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.message().rfind("Unable to read config.json:", 0), 0u) << state.message();
    }
    EXPECT_EQ(cfg.Name, c.kept);
  }
}

}  // namespace
}  // namespace pv
