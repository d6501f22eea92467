// UTF-8 and the UTF-16 text of Windows calls, each way.
#include <windows.h>

#include "common/platform/windows_text.h"

namespace pv {

// Converts text between UTF-8 and UTF-16 by asking Windows for the output size first, then filling
// a string of exactly that size. Empty text returns early because the conversion calls treat a
// zero length as an error. Paths and system messages both leave through Utf8FromWide.
std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string PathUtf8(const std::filesystem::path& p) { return Utf8FromWide(p.native()); }

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code without a system message keeps its number: 123456789 would give "error 123456789".
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  // The system allocated this buffer, so it goes back through LocalFree, after the copy.
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return Utf8FromWide(text);
}

}  // namespace pv
