// UTF-8 and the system's UTF-16 text on Windows, and the system's error texts, for the Windows
// seam files only.
#pragma once

#include <filesystem>
#include <string>

namespace pv {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
// A path's text in UTF-8, whatever the process's code page.
std::string PathUtf8(const std::filesystem::path& p);
// The system's message for a Win32 or Winsock error code, one line, without a final period.
std::string SystemErrorText(unsigned long code);

}  // namespace pv
