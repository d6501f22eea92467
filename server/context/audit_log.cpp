// The audit log in memory, in the process log and in audit.jsonl.
#include "server/context/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/fd_write.h"
#include "common/base/process_log.h"
#include "common/platform/config_file.h"

namespace pv::server {

// Keeps a bounded list of audit entries in memory and mirrors it to a file of one JSON record a
// line. Load remembers the path and fills the list from the file; it has to come first, since
// Record leaves the file alone while the path is empty. Record adds the entry to memory and then
// calls appendLocked, which needs mu_ held and the entry already in entries_. fileLines_ carries
// the length of the file from Load to the appends and decides when it is rewritten.
Status AuditLog::Load(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  path_ = file;
  auto text = ReadWholeFile(file);
  if (!text.ok()) {
    if (text.error().kind == ErrorKind::kMissing) return Status::Ok();
    return Error{"Unable to read " + file.filename().string() + ":" + text.message()};
  }
  std::size_t skipped = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // Lines that get skipped count too, since they stay in the file until a rewrite drops them.
    ++fileLines_;
    AuditEntry e;
    if (!json::DecodeLenient(line, e).ok || e.Action.empty()) {
      ++skipped;
      continue;
    }
    entries_.push_back(std::move(e));
    if (entries_.size() > keep_) entries_.pop_front();
  }
  if (skipped > 0) Logf("%s: skipped %zu lines that are not audit records", file.filename().c_str(), skipped);
  return Status::Ok();
}

Status AuditLog::appendLocked(const std::string& line) {
  // With keep_ at 3 the file grows to 6 lines, and the seventh entry replaces it with the newest
  // 3. A failed rewrite leaves fileLines_ as it was, so the next entry tries again.
  if (fileLines_ + 1 > 2 * keep_) {
    // Rewritten whole with the newest entries, the new one among them.
    std::string content;
    for (const AuditEntry& e : entries_) content += json::Encode(e) + "\n";
    if (Status s = WriteFileAtomic(path_, content, 0600); !s.ok()) return s;
    fileLines_ = entries_.size();
    return Status::Ok();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error{std::string("open ") + path_.string() + ": " + std::strerror(errno)};
  Status s = WriteAll(fd, line);
  if (s.ok() && ::fsync(fd) != 0) s = Error{std::string("fsync: ") + std::strerror(errno)};
  ::close(fd);
  if (s.ok()) ++fileLines_;
  return s;
}

void AuditLog::Record(AuditEntry e) {
  std::string text = "Audit: " + (e.User.empty() ? std::string("(no user)") : e.User) + " via " + e.Via + ": " +
                     e.Action + " " + e.Target;
  if (!e.Detail.empty()) text += ": " + e.Detail;
  Log(text);
  std::lock_guard lock(mu_);
  // Has to be encoded before e is moved into entries_.
  const std::string line = json::Encode(e) + "\n";
  entries_.push_back(std::move(e));
  if (entries_.size() > keep_) entries_.pop_front();
  if (path_.empty()) return;
  if (Status s = appendLocked(line); !s.ok()) Log("Unable to write " + path_.filename().string() + ":" + s.message());
}

std::vector<AuditEntry> AuditLog::Newest(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<AuditEntry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

}  // namespace pv::server
