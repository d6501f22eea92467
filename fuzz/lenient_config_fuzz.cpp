// The lenient reader of the agent's config.json over any text.
#include "agent/agent_config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pv::agent::Configuration cfg = pv::agent::DefaultConfiguration("initial-password");
  pv::json::LenientReport report = pv::json::DecodeLenient(pv::fuzz::Text(data, size), cfg);
  // Whatever was read, the configuration writes out and reads back as itself.
  std::string text = pv::agent::ConfigFileText(cfg);
  pv::agent::Configuration again;
  pv::fuzz::Require(pv::json::DecodeLenient(text, again).ok, "the written configuration reads back");
  pv::fuzz::Require(pv::agent::ConfigFileText(again) == text, "the configuration round-trips");
  (void)report;
  return 0;
}
