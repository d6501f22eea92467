// Prometheus's own checker over a metrics text, for the tests of the metrics export.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pv::test {

// What `promtool check metrics` made of a text: its exit status (-1 when it could not be run)
// and everything it printed.
struct PromtoolCheck {
  int status = -1;
  std::string said;
};

// Writes `text` to `file` and has promtool check it.
inline PromtoolCheck CheckMetricsText(const std::string& text, const std::filesystem::path& file) {
  std::ofstream(file) << text;
  PromtoolCheck check;
  const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return check;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) check.said += buf;
  check.status = ::pclose(p);
  return check;
}

}  // namespace pv::test
