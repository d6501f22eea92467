// Listings of stored jobs: the index's answer, or a walk of the job files.
#include "server/jobs/stored_selection.h"

#include <algorithm>

namespace pv::server {
namespace {

// Newest first; jobs without a time last; ties by key, as the index orders them.
bool newerFirst(const IndexedJob& a, const IndexedJob& b) {
  if (a.updated != b.updated) {
    if (!a.updated) return false;
    if (!b.updated) return true;
    return *a.updated > *b.updated;
  }
  return a.key < b.key;
}

}  // namespace

JobSelection SelectFromFiles(const JobIndex& index, const KVStore& store, const JobFilter& filter,
                             std::size_t offset, std::size_t limit) {
  JobSelection out;
  const std::size_t keep = offset + std::min(limit, SIZE_MAX - offset);
  std::vector<IndexedJob> taken;
  // Only the first `keep` in order can be shown: the rest is cut off whenever it grows past twice that.
  auto prune = [&] {
    if (taken.size() <= keep) return;
    std::nth_element(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(keep), taken.end(), newerFirst);
    taken.resize(keep);
  };
  store.List([&](const std::string& key) {
    Result<std::string> content = store.Read(key);
    if (!content.ok()) return true;
    DecodedJob d = DecodeIndexedJob(key, *content);
    if (!FilterTakes(filter, d.job, d.pair)) return true;
    const std::optional<std::uint32_t> pair = index.PairOf(d.pair.source, d.pair.destination);
    if (!pair) return true;
    d.job.pair = *pair;
    ++out.total;
    taken.push_back(std::move(d.job));
    if (taken.size() > 2 * keep + 1024) prune();
    return true;
  });
  prune();
  std::sort(taken.begin(), taken.end(), newerFirst);
  for (std::size_t i = offset; i < taken.size(); ++i) out.jobs.push_back(std::move(taken[i]));
  return out;
}

JobSelection SelectStored(const JobIndex& index, const KVStore& store, const JobFilter& filter, std::size_t offset,
                          std::size_t limit) {
  if (std::optional<JobSelection> held = index.SelectCovered(filter, offset, limit)) return std::move(*held);
  return SelectFromFiles(index, store, filter, offset, limit);
}

}  // namespace pv::server
