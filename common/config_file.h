// Whole-file reading, atomic replacement and keeping an unreadable file aside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pv {

// The whole content of `p`. Errors: "open <p>: <system error text>" (for example
// "open config.json: No such file or directory"), or "read <p>: ...". Thread-safe.
Result<std::string> ReadWholeFile(const std::filesystem::path& p);

// Replaces `p` with `content`: writes a temporary ".<name>.XXXXXX" in the same folder with
// `mode`, fsyncs it, renames it over `p` and fsyncs the folder. On any error the temporary file
// is removed and `p` is left as it was. Errors name the step and the path. Thread-safe for
// distinct paths.
Status WriteFileAtomic(const std::filesystem::path& p, std::string_view content, unsigned mode = 0600);

// Renames `p` to `p`.invalid, or to the first free `p`.invalid.1, .2, ... when that exists.
// Returns the new path. Errors: the rename failed (for example `p` does not exist); `p` is then
// unchanged. Not safe against another process picking the same name at the same time.
Result<std::filesystem::path> KeepAside(const std::filesystem::path& p);

}  // namespace pv
