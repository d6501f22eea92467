// Record-level access to the job store.
#include "server/jobs/job_files.h"

namespace pv::server {

StoredJob ReadJob(const KVStore& store, std::string_view key) {
  StoredJob out;
  out.key = std::string(key);
  Result<std::string> content = store.Read(key);
  // An unreadable job and an empty one therefore give the same report, so callers have one failure
  // to check.
  out.report = DecodeJobInfo(content.ok() ? std::string_view(*content) : std::string_view(), out.job);
  // Set after decoding so that the key wins: content under "10/r2" that claims the ID
  // "7_elsewhere" reads as "10_r2".
  out.job.ID = JobIDFromKey(key);
  return out;
}

Status WriteJob(KVStore& store, std::string_view key, const JobInfo& job) {
  return store.Write(key, EncodeJobInfo(job));
}

Result<bool> UpdateJob(KVStore& store, std::string_view key, const JobInfo& job) {
  return store.WriteIfExists(key, EncodeJobInfo(job));
}

void ForEachJob(const KVStore& store, const std::function<bool(StoredJob&)>& consumer) {
  // The consumer's false becomes the callback's result, which ends the walk.
  store.List([&](const std::string& key) {
    StoredJob job = ReadJob(store, key);
    return consumer(job);
  });
}

}  // namespace pv::server
