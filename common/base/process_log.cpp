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
#include <shared_mutex>

namespace pv {
namespace {

// Lines up to this size go out in one write that the system never mixes with another one, even
// into a pipe; longer lines may be cut into several writes, so they exclude all other writers
// while they go out. Short lines share the lock, so they never wait for one another.
constexpr std::size_t kAtomicWrite = 4096;
std::shared_mutex gLongLine;
std::atomic<LogSink> gSink{nullptr};

// Writes all of `data` to fd; a failed log write has nowhere to be reported.
void writeAll(int fd, std::string_view data) {
  if (data.size() <= kAtomicWrite) {
    std::shared_lock lock(gLongLine);
    (void)WriteAll(fd, data);
  } else {
    std::unique_lock lock(gLongLine);
    (void)WriteAll(fd, data);
  }
}

// The "YYYY/MM/DD HH:MM:SS " text of the current second, computed once per second and thread:
// the local-time conversion takes the C library's time-zone lock.
struct DatePrefix {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};

std::string_view datePrefix() {
  thread_local DatePrefix cached;
  std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm local = LocalTime(now);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%Y/%m/%d %H:%M:%S ", &local);
    cached.second = now;
  }
  return {cached.text, cached.size};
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
  std::string_view body = withoutNewline(message);
  std::string_view prefix = datePrefix();
  std::string line;
  line.reserve(prefix.size() + body.size() + 8);
  line.append(prefix);
  line += EscapeControl(body);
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

void SetLogSink(LogSink sink) { gSink.store(sink); }

void SetLogSinkForTest(LogSink sink) { SetLogSink(sink); }

}  // namespace pv
