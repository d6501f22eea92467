// What a program does first on Windows: its command line read in UTF-16 and turned into UTF-8.
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "common/platform/process_start.h"
#include "common/platform/windows_text.h"
#include "common/platform/winsock.h"

namespace pv {

std::vector<std::string> StartProcess(int argc, char** argv) {
  EnsureWinsock();
  SetConsoleOutputCP(CP_UTF8);
  // Log lines end in "\n" as on every platform: no translation to "\r\n" on the way out.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace pv
