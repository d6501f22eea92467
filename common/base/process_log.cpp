// Process log and standard-output traces.
#include "common/base/process_log.h"
#include "common/base/fd_write.h"
#include "common/base/text.h"
#include "common/base/time_parts.h"


#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace pv {
namespace {

std::mutex gWriteMutex;
std::atomic<LogSink> gSink{nullptr};

// Writes all of `data` to fd; a failed log write has nowhere to be reported.
void writeAll(int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(gWriteMutex);
  (void)WriteAll(fd, data);
}

std::string_view withoutNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local = LocalTime(now);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line += EscapeControl(withoutNewline(message));
  line.push_back('\n');
  if (LogSink sink = gSink.load()) {
    sink(line);
    return;
  }
  writeAll(kStandardError, line);
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  Log(text);
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void Trace(std::string_view message) {
  std::string line = EscapeControl(withoutNewline(message));
  line.push_back('\n');
  writeAll(kStandardOutput, line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void SetLogSinkForTest(LogSink sink) { gSink.store(sink); }

}  // namespace pv
