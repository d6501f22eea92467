// The process log (standard error, date and time prefix) and the plain traces on standard output.
#pragma once

#include <string>
#include <string_view>

// MinGW's plain "printf" format check is the Microsoft one, which knows no %zu or %lld; the
// formatting itself is the C99 one there too.
#ifdef __MINGW32__
#define PV_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace pv {

// Writes one log line: local "YYYY/MM/DD HH:MM:SS " prefix, the message and a newline, as a
// single write so that lines of concurrent threads never mix; concurrent writers of ordinary
// lines (up to 4 KiB) do not wait for one another. One trailing newline of the
// message is dropped; control characters inside it are escaped (\n, \t, \xHH) so that a value
// taken from a request cannot forge a line. Thread-safe.
void Log(std::string_view message);

// printf-style form of Log.
void Logf(const char* format, ...) PV_PRINTF_FORMAT(1, 2);

// Writes the text and a newline to standard output at once (no buffering, also into a pipe),
// without a prefix. Control characters are escaped as in Log. Thread-safe.
void Trace(std::string_view message);

// Ends the process with status 1 after logging the message.
[[noreturn]] void Fatal(std::string_view message);

// Escapes control characters (below 0x20 and 0x7f) as \n, \r, \t or \xHH; other bytes stay.
std::string EscapeControl(std::string_view text);

// printf into a std::string.
std::string Sprintf(const char* format, ...) PV_PRINTF_FORMAT(1, 2);

// Redirects Log to a function (a line with its prefix and newline), for a service whose log goes
// to the system's log; nullptr restores stderr. The sink is called concurrently.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);
// The same, for tests that look at what was logged.
void SetLogSinkForTest(LogSink sink);

}  // namespace pv
