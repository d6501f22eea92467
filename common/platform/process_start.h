// What a program does first on its platform, and its command line as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace pv {

// Prepares the process: on POSIX systems a closed pipe or socket becomes an error value instead
// of a SIGPIPE death; on Windows Winsock is started, the console prints UTF-8 and
// standard output and error pass "\n" through unchanged. Returns the
// arguments (program name first) in UTF-8: argv as given on POSIX, the system's wide command line
// converted on Windows, where argv is in the ANSI code page. Call once, first thing in main.
std::vector<std::string> StartProcess(int argc, char** argv);

}  // namespace pv
