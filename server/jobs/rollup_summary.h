// The mergeable summary of a set of results that every roll-up tier holds: count, failures,
// min, max, loss, and a histogram of the values in fixed logarithmic buckets from which the
// median and p95 are read. Two summaries merge into the summary of both sets exactly, so a
// tier is made from the one below it (or from the results themselves) in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::server {

// The width of a histogram bucket: values v with kBucketGrowth^(i-1) < v <= kBucketGrowth^i share
// bucket i, read back as the bucket's midpoint. A median or p95 read from the histogram is
// therefore within kQuantileError (relative) of the value of that rank in the set.
inline constexpr double kBucketGrowth = 1.02;
inline constexpr double kQuantileError = (kBucketGrowth - 1) / (kBucketGrowth + 1);  // 0.99 %

// One result as the roll-ups take it.
struct RollupSample {
  bool failed = false;
  std::optional<double> value;  // ms for ping and connect, bits per second for speed; none when failed
  double lossPercent = 0;       // 0 to 100
};

struct RollupSummary {
  std::uint32_t count = 0;      // results
  std::uint32_t failures = 0;   // of them failed
  std::uint32_t valued = 0;     // of them with a value
  float min = 0, max = 0;       // of the values (float: about seven significant digits)
  std::uint64_t lossHundredths = 0;  // the sum of every result's loss, in hundredths of a percent
  std::uint32_t zeros = 0;      // values of exactly 0
  std::vector<std::pair<std::int32_t, std::uint32_t>> buckets;  // (bucket, count), ascending buckets

  void Add(const RollupSample& s);
  void Merge(const RollupSummary& other);
  bool empty() const { return count == 0; }

  // The nearest-rank quantile of the values (q in (0, 1]: the ceil(q * valued)-th smallest),
  // read from the histogram and kept within [min, max]; nullopt without values.
  std::optional<double> Quantile(double q) const;
  // The mean loss of the results in percent; nullopt without results.
  std::optional<double> LossPercent() const;
};

// The histogram bucket of a value above 0.
std::int32_t BucketOf(double v);

// Appends the summary's compact form to `out`; Decode reads one from the front of `in`,
// advancing it, and fails (false) on a form that is cut short or out of range.
void EncodeSummary(const RollupSummary& s, std::string& out);
bool DecodeSummary(std::string_view& in, RollupSummary& s);

// Unsigned LEB128 varints, shared by the roll-up files, and the zigzag map that gives signed
// numbers near zero short varints.
void AppendVarint(std::string& out, std::uint64_t v);
bool ReadVarint(std::string_view& in, std::uint64_t& v);
inline std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t UnZigZag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

}  // namespace pv::server
