// The command-line reader over any arguments (the input split at NUL bytes): a port is in range.
#include "common/base/flags.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size();) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  std::int64_t port = 443;
  pv::FlagSet flags("pathvane-agent");
  flags.Int("port", 443, pv::kPortUsage, &port);
  std::string message;
  pv::Status s = flags.ParseArgs(args, &message);
  if (!s.ok()) pv::fuzz::Require(!message.empty(), "a refused command line says why");
  int chosen = pv::PortFromFlag(port);
  pv::fuzz::Require(chosen >= 1 && chosen <= 65535, "the port is in range");
  return 0;
}
