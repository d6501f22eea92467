// Jobs in the job store: the record-level reads and writes that the job processor, the
// dispatch tasks and the job pages share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/base/result.h"
#include "server/jobs/job_record.h"
#include "server/jobs/job_store.h"

namespace pv::server {

// One job as read from the store: its key, the record with `ID` set to the job ID of the key,
// and the outcome of decoding (not ok: the file does not parse or is missing; `job` then holds
// what could be decoded).
struct StoredJob {
  std::string key;
  JobInfo job;
  json::LenientReport report;
};

// Reads and decodes the job under `key`. A read error counts as empty content, which does not
// parse. Thread-safe.
StoredJob ReadJob(const KVStore& store, std::string_view key);

// Writes `job` in its file form under `key` (see KVStore::Write).
Status WriteJob(KVStore& store, std::string_view key, const JobInfo& job);

// Writes `job` only while its file still exists (see KVStore::WriteIfExists): a poll's result
// for a job deleted meanwhile is dropped (false).
Result<bool> UpdateJob(KVStore& store, std::string_view key, const JobInfo& job);

// Reads every listed job in listing order and hands it to `consumer` until it returns false.
void ForEachJob(const KVStore& store, const std::function<bool(StoredJob&)>& consumer);

}  // namespace pv::server
