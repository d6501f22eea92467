#include <windows.h>
#include <shellapi.h>

#include "common/platform/process_start.h"
#include "common/platform/windows_text.h"
#include "common/platform/winsock.h"

namespace pv {

std::vector<std::string> StartProcess(int argc, char** argv) {
  EnsureWinsock();
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace pv
