// Whole-file reading, atomic replacement and keeping an unreadable file aside: the file-system
// seam of the kit (config_file_posix.cpp; a Windows build adds config_file_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace pv {

// The whole content of `p`. Errors: "open <p>: <system error text>" (for example
// "open config.json: No such file or directory"), or "read <p>: ...". Thread-safe.
Result<std::string> ReadWholeFile(const std::filesystem::path& p);  // no such file: ErrorKind::kMissing

// Replaces `p` with `content`: writes a temporary ".<name>.XXXXXX" in the same folder with
// `mode`, fsyncs it, renames it over `p` and fsyncs the folder. On any error the temporary file
// is removed and `p` is left as it was. Errors name the step and the path. Thread-safe for
// distinct paths.
Status WriteFileAtomic(const std::filesystem::path& p, std::string_view content, unsigned mode = 0600);

// Creates or truncates `p` in place with the permission bits `mode` (less the process mask for a
// new file; re-applied to an existing one when `forceMode`), and writes `content`. Only a failure
// to open is reported ("open <p>: <system error text>"); write and close errors are ignored, as
// the certificate files' contract says. Where the system has no permission bits (Windows) they
// decide nothing beyond the read-only attribute, and no file is made read-only.
Status WriteFileInPlace(const std::filesystem::path& p, std::string_view content, unsigned mode, bool forceMode);

// Renames `p` to `p`.invalid, or to the first free `p`.invalid.1, .2, ... when that exists.
// Returns the new path. Errors: the rename failed (for example `p` does not exist); `p` is then
// unchanged. Not safe against another process picking the same name at the same time.
Result<std::filesystem::path> KeepAside(const std::filesystem::path& p);

}  // namespace pv
