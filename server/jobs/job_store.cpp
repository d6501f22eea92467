// The job store: key transforms, file writes by temporary file and rename, the read cache and
// the listing's walk.
#include "server/jobs/job_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/platform/config_file.h"
#include "common/base/process_log.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

// Keeps byte strings in files below one folder, one file to a key. A write stages its content
// beside the target under the shared lock, renames it into place under the exclusive one and syncs
// the folder once the lock is gone. A read that misses the cache loads the file under the shared
// lock, and the change counter then decides whether the content may be cached. Functions whose
// names end in Locked expect the caller to hold mu_, and the hooks run inside that holding.
// Listings take no lock, so a key they hand out may already be erased.
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kInvalidEntry = "Invalid file found in storage folder!";

// 0666 less the process's file-creation mask. The mask can only be read by setting it.
unsigned fileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this gives 0644.
  return 0666u & ~static_cast<unsigned>(mask);
}

// The test of the first character does two jobs: it stops a key from climbing with "..", and from
// taking a name that walk skips. A NUL would end the path early in the system calls, so that two
// keys could mean one file.
bool goodPart(std::string_view part) {
  return !part.empty() && part.front() != '.' && part.find('\0') == std::string_view::npos &&
         part.find('\\') == std::string_view::npos;
}

Error systemError(const char* step, const fs::path& p, const std::error_code& ec) {
  return Error{std::string(step) + " " + p.string() + ": " + ec.message()};
}

}  // namespace

Result<KeyPath> AdvancedTransformJSON(std::string_view key) {
  KeyPath kp;
  // Read and Erase take the empty key to the file ".json"; Write and WriteIfExists refuse it
  // before they come here.
  if (key.empty()) {
    kp.file = kSuffix;
    return kp;
  }
  for (;;) {
    // For the last part slash is npos, and substr then gives the rest of the key. "a/b/c" goes
    // round three times: folders "a" and "b", then the file "c.json". "3/" leaves an empty last
    // part, which is refused.
    const std::size_t slash = key.find('/');
    const std::string_view part = key.substr(0, slash);
    if (!goodPart(part)) return Error{"bad key"};
    if (slash == std::string_view::npos) {
      kp.file = std::string(part) + std::string(kSuffix);
      return kp;
    }
    kp.folders.emplace_back(part);
    key.remove_prefix(slash + 1);
  }
}

Result<std::string> InverseTransformJSON(const KeyPath& entry, bool isFolder) {
  // Tested before the name, so that a folder directly in the base passes and walk can go down into
  // it. A file there passes too, whatever its name.
  if (entry.folders.empty()) return std::string();
  const std::string_view name = entry.file;
  if (isFolder || name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return Error{std::string(kInvalidEntry)};
  std::string key;
  for (const std::string& f : entry.folders) key += f + "/";
  key += name.substr(0, name.size() - kSuffix.size());
  return key;
}

// The mask is read once, here: a later change of it does not reach the job files, while folders
// made by create_directories follow the mask of that moment.
KVStore::KVStore(fs::path base) : base_(std::move(base)), fileMode_(fileMode()) {}

fs::path KVStore::pathOf(const KeyPath& kp) const {
  fs::path p = base_;
  for (const std::string& f : kp.folders) p /= f;
  return p / kp.file;
}

void KVStore::dropCachedLocked(std::string_view key) {
  if (auto it = cache_.find(std::string(key)); it != cache_.end()) {
    // The size comes off before the entry goes, which keeps cachedBytes_ equal to the sum of the
    // cached contents.
    cachedBytes_ -= it->second.size();
    cache_.erase(it);
  }
}

// The key's own file is not touched here. The caller has to pass the result on to commitLocked or
// DiscardStaged, or the temporary file stays behind.
Result<StagedFile> KVStore::stage(const KeyPath& kp, std::string_view content, bool makeFolders) const {
  // Shared: other writes stage (and sync) at the same time; an erase, which removes folders left
  // empty, waits, and once the temporary file is in its folder that folder is not empty.
  std::shared_lock lock(mu_);
  const fs::path file = pathOf(kp);
  if (makeFolders) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return systemError("mkdir", file.parent_path(), ec);
  }
  return StageFile(file, content, fileMode_);
}

// Has to run before the rename or the removal, while the file still holds the old content.
std::optional<std::string> KVStore::priorLocked(std::string_view key, const fs::path& file) const {
  if (!priorHook_ || !priorWanted_ || !priorWanted_(key)) return std::nullopt;
  Result<std::string> content = ReadWholeFile(file);
  if (!content.ok()) return std::nullopt;
  return std::move(*content);
}

// The hooks get views of the caller's strings, valid just for the call; an observer that keeps the
// text must copy it.
void KVStore::toldLocked(std::string_view key, std::optional<std::string_view> content,
                         const std::optional<std::string>& prior) const {
  if (hook_) hook_(key, content);
  if (priorHook_) priorHook_(key, content, prior ? std::optional<std::string_view>(*prior) : std::nullopt);
}

Status KVStore::commitLocked(std::string_view key, const StagedFile& staged, std::string_view content) {
  // The count and the drop come before the outcome is known. If the rename then fails, the next
  // read loads the old content from the file again.
  ++changes_;
  dropCachedLocked(key);
  const std::optional<std::string> prior = priorLocked(key, staged.final);
  // The folder's sync is left to the caller, which does it after letting go of the lock.
  Status committed = CommitStaged(staged, FolderSync::kLater);
  if (committed.ok()) toldLocked(key, content, prior);
  return committed;
}

bool KVStore::isFileLocked(const KeyPath& kp) const {
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the job's file counts as no file,
  // as does an error.
  return fs::is_regular_file(fs::symlink_status(pathOf(kp), ec));
}

Status KVStore::Write(std::string_view key, std::string_view content) {
  if (key.empty()) return Error{"empty key"};
  Result<KeyPath> kp = AdvancedTransformJSON(key);
  if (!kp.ok()) return kp.error();
  Result<StagedFile> staged = stage(*kp, content, true);
  if (!staged.ok()) return staged.error();
  Status committed;
  {
    // Two writes of one key may be staged at the same time. The order in which they get this lock
    // decides whose content stays, and the hooks hear of them in that order.
    std::unique_lock lock(mu_);
    committed = commitLocked(key, *staged, content);
  }
  // Outside the lock, so that the syncs of many writes go to the disk together.
  if (committed.ok()) SyncFolder(staged->final.parent_path());
  return committed;
}

Result<bool> KVStore::WriteIfExists(std::string_view key, std::string_view content) {
  if (key.empty()) return Error{"empty key"};
  Result<KeyPath> kp = AdvancedTransformJSON(key);
  if (!kp.ok()) return kp.error();
  {
    std::shared_lock lock(mu_);
    // An early look that spares a job already gone the temporary file and its sync; the look that
    // decides comes under the exclusive lock.
    if (!isFileLocked(*kp)) return false;
  }
  // A folder gone meanwhile (its last job erased) is not made again: the staging fails, and the
  // file is then gone too.
  Result<StagedFile> staged = stage(*kp, content, false);
  std::unique_lock lock(mu_);
  // An erase may have come in between. This is tested before the staging error, because a folder
  // that went with its last job makes the staging fail, and that must come out as false and not as
  // an error.
  if (!isFileLocked(*kp)) {
    if (staged.ok()) DiscardStaged(*staged);
    return false;
  }
  if (!staged.ok()) return staged.error();
  if (Status s = commitLocked(key, *staged, content); !s.ok()) return s.error();
  lock.unlock();
  SyncFolder(staged->final.parent_path());
  return true;
}

Result<std::string> KVStore::Read(std::string_view key) const {
  Result<KeyPath> kp = AdvancedTransformJSON(key);
  if (!kp.ok()) return kp.error();
  const std::string k(key);
  std::uint64_t seen;
  Result<std::string> content = Error{};
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(k); it != cache_.end()) return it->second;
    content = ReadWholeFile(pathOf(*kp));
    seen = changes_;
  }
  // Content over the limit leaves here, before the loop below could empty the cache for something
  // that cannot fit.
  if (!content.ok() || content->size() > kStoreCacheLimit) return content;
  // A shared_mutex has no upgrade from shared to exclusive, so other threads can get in between
  // the two holdings; hence the checks that follow.
  std::unique_lock lock(mu_);
  // A write or erase since the file was read may have made this content stale.
  if (changes_ != seen || cache_.contains(k)) return content;
  // Entries go in the map's own order, not by age or use. The loop ends at the latest with an
  // empty cache, since the content alone is within the limit.
  while (!cache_.empty() && cachedBytes_ + content->size() > kStoreCacheLimit) {
    cachedBytes_ -= cache_.begin()->second.size();
    cache_.erase(cache_.begin());
  }
  cachedBytes_ += content->size();
  cache_.emplace(k, *content);
  return content;
}

Status KVStore::Erase(std::string_view key) {
  Result<KeyPath> kp = AdvancedTransformJSON(key);
  if (!kp.ok()) return kp.error();
  std::unique_lock lock(mu_);
  ++changes_;
  dropCachedLocked(key);
  const fs::path file = pathOf(*kp);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (!fs::exists(st)) return systemError("remove", file, std::make_error_code(std::errc::no_such_file_or_directory));
  if (ec) return systemError("remove", file, ec);
  // fs::remove would also delete an empty folder, so a folder under the job's file name has to be
  // turned away first.
  if (fs::is_directory(st)) return systemError("remove", file, std::make_error_code(std::errc::is_a_directory));
  const std::optional<std::string> prior = priorLocked(key, file);
  if (!fs::remove(file, ec)) return systemError("remove", file, ec);
  // Folders left empty go, deepest first; the first that still holds something ends it.
  fs::path dir = file.parent_path();
  // One round for each folder in the key, so the climb stops below base_ even when all is empty.
  // Removing a folder that still holds something fails; that ends the loop and is no error of the
  // erase.
  for (std::size_t i = kp->folders.size(); i > 0; --i, dir = dir.parent_path()) {
    if (!fs::remove(dir, ec) || ec) break;
  }
  toldLocked(key, std::nullopt, prior);
  return {};
}

bool KVStore::walk(const fs::path& dir, std::vector<std::string>& folders,
                   const std::function<bool(const std::string&, const fs::path&)>& consumer) const {
  // The folder is read to its end before an entry is handed out: the names need sorting, and the
  // consumer may write or erase in this folder meanwhile.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder goes unlogged just at the top of the walk. Returning true lets the walk go
    // on with the next folder.
    if (!(folders.empty() && ec == std::errc::no_such_file_or_directory)) Log(systemError("list", dir, ec).text);
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    // Both answers come from the folder listing itself where the file system gives the type;
    // a link to a folder is not followed.
    std::error_code typeEc;
    const bool isFolder = !it->is_symlink(typeEc) && it->is_directory(typeEc);
    entries.emplace_back(std::move(name), isFolder);
  }
  // An increment that fails ends the loop; the entries gathered so far are still handed out.
  if (ec) Log(systemError("list", dir, ec).text);
  // std::string orders by unsigned bytes.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, isFolder] : entries) {
    // For a folder this is a check of depth alone: one at the top gives an empty key that is not
    // used, one further down is refused.
    Result<std::string> key = InverseTransformJSON(KeyPath{folders, name}, isFolder);
    if (!key.ok()) {
      Log(key.message());
      continue;
    }
    if (isFolder) {
      folders.push_back(name);
      const bool more = walk(dir / name, folders, consumer);
      // The list is shared by the whole recursion, so the name comes off before a stop is passed
      // up.
      folders.pop_back();
      if (!more) return false;
    } else if (!consumer(*key, dir / name)) {
      return false;
    }
  }
  return true;
}

void KVStore::List(const std::function<bool(const std::string& key)>& consumer) const {
  std::vector<std::string> folders;
  walk(base_, folders, [&](const std::string& key, const fs::path&) { return consumer(key); });
}

void KVStore::ListModified(
    const std::function<bool(const std::string& key, std::optional<fs::file_time_type> modified)>& consumer) const {
  std::vector<std::string> folders;
  walk(base_, folders, [&](const std::string& key, const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(file, ec);
    // A file erased since its folder was read has no time to give; its key is handed out all the
    // same.
    return consumer(key, ec ? std::nullopt : std::optional(t));
  });
}

void KVStore::SetPriorHook(PriorWanted wanted, PriorHook hook) {
  std::unique_lock lock(mu_);
  priorWanted_ = std::move(wanted);
  priorHook_ = std::move(hook);
}

void KVStore::SetChangeHook(ChangeHook hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

std::size_t KVStore::CachedBytes() const {
  std::shared_lock lock(mu_);
  return cachedBytes_;
}

std::vector<std::filesystem::path> RemoveStaleJobTemporaries(const std::filesystem::path& base) {
  constexpr std::string_view kSuffix = ".json.";
  constexpr std::size_t kLetters = 6;
  auto temporary = [&](const std::string& name) {
    // The shortest name that can match has 1 + 1 + 6 + 6 = 14 characters, such as
    // ".x.json.000000".
    if (name.size() < 1 + 1 + kSuffix.size() + kLetters || name[0] != '.') return false;
    const std::size_t tail = name.size() - kLetters;
    if (name.compare(tail - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tail), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // Looks at files exactly one folder down. With the error codes passed in, a missing base or a
  // folder that cannot be read ends its loop without an exception.
  for (std::filesystem::directory_iterator agents(base, ec); !ec && agents != std::filesystem::directory_iterator();
       agents.increment(ec)) {
    std::error_code kind;
    if (!agents->is_directory(kind) || kind) continue;
    std::error_code listing;
    for (std::filesystem::directory_iterator f(agents->path(), listing);
         !listing && f != std::filesystem::directory_iterator(); f.increment(listing)) {
      std::error_code stat;
      // The name of a write still under way would match as well, which is why this must not run
      // beside writes.
      if (!temporary(f->path().filename().string()) || !f->is_regular_file(stat) || stat) continue;
      std::error_code gone;
      if (std::filesystem::remove(f->path(), gone) && !gone) removed.push_back(f->path());
    }
  }
  return removed;
}

}  // namespace pv::server
