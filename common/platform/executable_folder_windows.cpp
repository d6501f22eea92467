// The running executable's folder through GetModuleFileNameW, links resolved by opening the file
// and asking for its final path.
#include <windows.h>

#include <string>

#include "common/platform/executable_folder.h"
#include "common/platform/windows_text.h"

namespace pv {

namespace {

// The final path of an open file, without the "\\?\" prefix the system puts on it.
std::wstring finalPath(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

Result<std::filesystem::path> ExecutableFolder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return Error{"GetModuleFileNameW: " + SystemErrorText(GetLastError())};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);  // truncated: try a larger buffer
  }
  std::wstring resolved = finalPath(name);
  std::filesystem::path exe(resolved.empty() ? name : resolved);
  return exe.parent_path();
}

}  // namespace pv
