// A listing of stored jobs that is exact whatever the index holds: from the index when it covers
// the filter, else from the job files themselves.
#pragma once

#include <cstddef>

#include "server/jobs/job_index.h"
#include "server/jobs/job_store.h"

namespace pv::server {

// The jobs `filter` takes, newest first (ties by key), `offset` skipped, at most `limit`, as
// JobIndex::Select gives them. When the index does not cover the filter (its `since` reaches
// before what the index holds), every job file is read and judged instead; the jobs' `pair` is
// then their number in the index's pair table, and a job of a pair it does not know is passed
// over. Memory stays within offset + limit jobs beyond the walk.
JobSelection SelectStored(const JobIndex& index, const KVStore& store, const JobFilter& filter, std::size_t offset,
                          std::size_t limit);

// The same, always from the files.
JobSelection SelectFromFiles(const JobIndex& index, const KVStore& store, const JobFilter& filter,
                             std::size_t offset, std::size_t limit);

}  // namespace pv::server
