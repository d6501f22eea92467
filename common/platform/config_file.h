// Whole-file reading, atomic replacement and keeping an unreadable file aside: the file-system
// seam of the kit (config_file_posix.cpp; a Windows build adds config_file_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// A file written in full under a temporary name ".<name>.XXXXXX" beside `final`, not yet in place.
struct StagedFile {
  std::filesystem::path temp, final;
};

// How StageFile applies its permission bits: exactly, or less the process mask as a new file gets.
enum class ModeRule { kExact, kLessProcessMask };

// Writes `content` to a new temporary file beside `p` with `mode`, fsyncs and closes it. Errors
// name the step and the path (a write error such as "No space left on device" included); the
// temporary file is then removed. Thread-safe.
Result<StagedFile> StageFile(const std::filesystem::path& p, std::string_view content, unsigned mode,
                             ModeRule rule = ModeRule::kExact);

// Renames the staged file over its final name and, with FolderSync::kNow, fsyncs the folder so
// that the rename itself is durable. With kLater the caller calls SyncFolder itself (a store
// that renames under a lock and syncs after releasing it). Errors: the rename failed; the
// temporary file is then removed and the final name left as it was.
enum class FolderSync { kNow, kLater };
Status CommitStaged(const StagedFile& f, FolderSync sync = FolderSync::kNow);

// Makes the renames done in `folder` durable (fsync of the folder where the platform needs it;
// Windows writes its renames through). Errors are not reported: the renamed content is in place.
void SyncFolder(const std::filesystem::path& folder);

// Removes the staged file's temporary name (nothing else).
void DiscardStaged(const StagedFile& f);

// Removes `p`; a file that does not exist is no error. Errors: "remove <p>: <system error text>".
Status RemoveFile(const std::filesystem::path& p);

// A fresh temporary name ".<name>.XXXXXX" beside `p` (six letters or digits), as StageFile tries.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& p);

// Removes the temporary files that an interrupted StageFile or WriteFileAtomic of one of `names`
// left in `folder`: regular files named "." + name + "." and six letters or digits, nothing else.
// Returns the paths removed; what cannot be listed or removed is skipped.
std::vector<std::filesystem::path> RemoveStaleTemporaries(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& names);

// Renames `p` to `p`.invalid, or to the first free `p`.invalid.1, .2, ... when that exists.
// Returns the new path. Errors: the rename failed (for example `p` does not exist); `p` is then
// unchanged. Not safe against another process picking the same name at the same time.
Result<std::filesystem::path> KeepAside(const std::filesystem::path& p);

}  // namespace pv
