// What a program does first on a POSIX system.
#include <csignal>

#include "common/platform/process_start.h"

namespace pv {

std::vector<std::string> StartProcess(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace pv
