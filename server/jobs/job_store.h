// The job store: a key-value store of byte strings kept as files below one folder, with a small
// read cache and one readers-writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/result.h"
#include "common/platform/config_file.h"

namespace pv::server {

// The most file content the store keeps in memory, in bytes.
inline constexpr std::size_t kStoreCacheLimit = 1 << 20;

// Where a key lives below the base folder: its folders in order, then its file name.
struct KeyPath {
  std::vector<std::string> folders;
  std::string file;
};

// Key to path: the key split at every "/", every part but the last a folder, the last part
// followed by ".json" the file ("3/abc" -> {"3"}, "abc.json"). The empty key is the file ".json"
// directly in the base folder. Errors: "bad key" for a key that could name anything outside the
// base folder or that the listing would not see: an empty part (a leading "/" or "//"), a part
// beginning with "." ("." and ".." among them), a NUL byte or a backslash.
Result<KeyPath> AdvancedTransformJSON(std::string_view key);

// Path to key, for an entry met while listing: the folders and the file name without ".json",
// joined by "/". An entry directly in the base folder gives the empty key. Errors: "Invalid file
// found in storage folder!" for a folder below a folder, or a file below a folder whose name
// does not end in ".json".
Result<std::string> InverseTransformJSON(const KeyPath& entry, bool isFolder);

// Removes the temporary files that interrupted writes left in the agents' folders of `base`:
// regular files named "." + a job file's name + "." and six letters or digits, nothing else.
// Returns the paths removed. Start-up only, before the store is written.
std::vector<std::filesystem::path> RemoveStaleJobTemporaries(const std::filesystem::path& base);

// The store over one base folder (relative paths are taken from the working folder at each
// call). Making a store touches no file; the first write makes the folder. Make stores at start,
// before other threads run: reading the file-creation mask briefly sets it. Every operation is
// thread-safe: erase and the rename of a write hold the lock exclusively, a write's temporary
// file and a read hold it shared, and the listing's walk holds it not at all.
class KVStore {
 public:
  explicit KVStore(std::filesystem::path base);

  // Makes the key's folders as needed (0777 less the process mask) and replaces the key's file
  // with `content`: written to a temporary file named ".<name>.XXXXXX" beside it, synced, then
  // renamed into place (0666 less the mask), so that a reader or a crash sees the old or the new
  // content whole. The temporary file is written and synced under the shared holding and the
  // folder synced after the lock is released, so that writes of different keys sync at the same
  // time; only the rename holds the lock exclusively.
  // Drops any cached copy. Errors: "empty key", "bad key", or the failing step with the path
  // and the system's reason; the old content then stays.
  Status Write(std::string_view key, std::string_view content);

  // As Write, but only while the key's file exists, checked under the same exclusive holding as
  // the write: true when written, false when the file was gone (nothing written).
  Result<bool> WriteIfExists(std::string_view key, std::string_view content);

  // The key's whole content, from the cache when present, else from its file; a file of at
  // most kStoreCacheLimit bytes is then cached, dropping other entries until the total fits.
  // Errors: "bad key"; the file is missing or is a folder ("open <path>: ..." / "read <path>: ...").
  Result<std::string> Read(std::string_view key) const;

  // Drops the cached copy, removes the key's file, then the folders it leaves empty, deepest
  // first, never the base folder. Errors: "bad key"; "remove <path>: ..." when the file is
  // missing or is a folder, and nothing changes.
  Status Erase(std::string_view key);

  // Hands every key to `consumer`, one at a time while walking: depth first, each folder's
  // entries in ascending byte order of their names, folders yielding nothing. Names beginning
  // with "." (temporary files) are passed over silently; an entry InverseTransformJSON refuses
  // is logged with its message and passed over, a refused folder with all it holds. A missing
  // base folder yields nothing and logs nothing. The walk ends as soon as `consumer` returns
  // false. The consumer may call the store.
  void List(const std::function<bool(const std::string& key)>& consumer) const;

  // The bytes held in the cache now (at most kStoreCacheLimit).
  std::size_t CachedBytes() const;

  // Told of every change the store makes: a key and its new content after a successful write,
  // a key and nullopt after a successful erase. Called under the exclusive holding of the
  // store's lock, so that an observer sees changes in the order they reached the files; it must
  // not call the store. Set once at start, before the store is shared.
  using ChangeHook = std::function<void(std::string_view key, std::optional<std::string_view> content)>;
  void SetChangeHook(ChangeHook hook);

  // For an observer that keeps figures over files it does not hold in memory: before each write
  // or erase, under the same exclusive holding, `wanted` is asked about the key; when it says
  // yes, the file's present content is read (nullopt when there is none or it cannot be read).
  // After the change succeeded, `hook` is called with the key, the new content (nullopt after
  // an erase) and that prior content (nullopt when not asked for). Called after the change hook.
  // Neither may call the store. Set once at start, before the store is shared.
  using PriorWanted = std::function<bool(std::string_view key)>;
  using PriorHook = std::function<void(std::string_view key, std::optional<std::string_view> content,
                                       std::optional<std::string_view> prior)>;
  void SetPriorHook(PriorWanted wanted, PriorHook hook);

  // As List, with each file's modification time (nullopt when it cannot be read): one status
  // call a file, no read.
  void ListModified(
      const std::function<bool(const std::string& key, std::optional<std::filesystem::file_time_type> modified)>&
          consumer) const;

 private:
  std::filesystem::path pathOf(const KeyPath& kp) const;
  Result<StagedFile> stage(const KeyPath& kp, std::string_view content, bool makeFolders) const;
  Status commitLocked(std::string_view key, const StagedFile& staged, std::string_view content);
  bool isFileLocked(const KeyPath& kp) const;
  void dropCachedLocked(std::string_view key);
  std::optional<std::string> priorLocked(std::string_view key, const std::filesystem::path& file) const;
  void toldLocked(std::string_view key, std::optional<std::string_view> content,
                  const std::optional<std::string>& prior) const;
  // Hands each key and the path of its file.
  bool walk(const std::filesystem::path& dir, std::vector<std::string>& folders,
            const std::function<bool(const std::string&, const std::filesystem::path&)>& consumer) const;

  std::filesystem::path base_;
  unsigned fileMode_;  // 0666 less the process's file-creation mask when the store was made
  mutable std::shared_mutex mu_;
  // Guarded by mu_: changed only while it is held exclusively.
  mutable std::unordered_map<std::string, std::string> cache_;
  mutable std::size_t cachedBytes_ = 0;
  // Counts writes and erases, so that a read that loaded a file under the shared holding caches
  // it only when no change came in between.
  std::uint64_t changes_ = 0;
  ChangeHook hook_;
  PriorWanted priorWanted_;
  PriorHook priorHook_;
};

}  // namespace pv::server
