// The roll-ups' mergeable summary and its compact form.
#include "server/jobs/rollup_summary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pv::server {
namespace {

// Bucket numbers stay within this range: 1.02^±20000 spans far beyond any time or throughput.
constexpr std::int64_t kBucketLimit = 20000;


void appendFloat(std::string& out, float f) {
  char b[4];
  std::memcpy(b, &f, 4);
  out.append(b, 4);
}

// False for fewer than four bytes, and for an infinity or NaN. A NaN would slip past
// DecodeSummary's check that min is not above max, since each comparison with it is false.
bool readFloat(std::string_view& in, float& f) {
  if (in.size() < 4) return false;
  std::memcpy(&f, in.data(), 4);
  in.remove_prefix(4);
  return std::isfinite(f);
}

// Counts stop at their largest value rather than wrap (four billion results in one period).
std::uint32_t plus(std::uint32_t a, std::uint32_t b) {
  // Compares against the room left above b instead of adding first, because the unsigned sum would
  // already have wrapped.
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

bool readCount(std::string_view& in, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!ReadVarint(in, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Seven bits a byte, lowest first, the top bit set on every byte but the last: 300 becomes AC 02.
// Zero still takes one byte.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Gives up when the input ends inside a number or a tenth byte still asks for more. The bytes read
// are gone from `in` even on failure.
bool ReadVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Bucket i covers the values above growth^(i-1) up to and including growth^i, so 1.0 falls in
// bucket 0. Needs v above zero; clamping before the cast keeps the result in range.
std::int32_t BucketOf(double v) {
  const double i = std::ceil(std::log(v) / std::log(kBucketGrowth));
  return static_cast<std::int32_t>(std::clamp<double>(i, -kBucketLimit, kBucketLimit));
}

void RollupSummary::Add(const RollupSample& s) {
  RollupSummary one;
  one.count = 1;
  one.failures = s.failed ? 1 : 0;
  one.lossHundredths = static_cast<std::uint64_t>(std::llround(std::clamp(s.lossPercent, 0.0, 100.0) * 100));
  // A result with a missing, negative or non-finite value still counts towards count, failures and
  // loss, but not towards valued, min, max or the buckets.
  if (s.value && std::isfinite(*s.value) && *s.value >= 0) {
    one.valued = 1;
    one.min = one.max = static_cast<float>(*s.value);
    // Zero has no logarithm, so it is counted apart from the buckets.
    if (*s.value == 0)
      one.zeros = 1;
    else
      one.buckets.emplace_back(BucketOf(*s.value), 1);
  }
  Merge(one);
}

void RollupSummary::Merge(const RollupSummary& o) {
  // min and max mean something only once a value is held; an empty side must not pull them towards
  // its defaults.
  if (o.valued) {
    min = valued ? std::min(min, o.min) : o.min;
    max = valued ? std::max(max, o.max) : o.max;
  }
  count = plus(count, o.count);
  failures = plus(failures, o.failures);
  valued = plus(valued, o.valued);
  // Uses the count updated above, so the cap is 100% loss for each result of both sides, the bound
  // DecodeSummary enforces.
  lossHundredths = std::min<std::uint64_t>(lossHundredths + o.lossHundredths, 10000ull * count);
  zeros = plus(zeros, o.zeros);
  if (o.buckets.empty()) return;
  // Both lists ascend by bucket, so one pass joins them in order and adds up equal buckets: {3:1,
  // 5:2} with {5:1, 9:4} gives {3:1, 5:3, 9:4}.
  std::vector<std::pair<std::int32_t, std::uint32_t>> merged;
  merged.reserve(buckets.size() + o.buckets.size());
  auto a = buckets.cbegin();
  auto b = o.buckets.cbegin();
  while (a != buckets.end() || b != o.buckets.end()) {
    if (b == o.buckets.end() || (a != buckets.end() && a->first < b->first)) {
      merged.push_back(*a++);
    } else if (a == buckets.end() || b->first < a->first) {
      merged.push_back(*b++);
    } else {
      merged.emplace_back(a->first, plus(a->second, b->second));
      ++a, ++b;
    }
  }
  buckets = std::move(merged);
}

std::optional<double> RollupSummary::Quantile(double q) const {
  if (!valued) return std::nullopt;
  // The small subtraction stops rounding noise from raising the rank: 0.07 of 100 values computes
  // as slightly over 7 and would otherwise become rank 8. A q of 0 gives rank 1.
  const auto rank = static_cast<std::uint64_t>(std::max(1.0, std::ceil(q * valued - 1e-9)));
  std::uint64_t seen = zeros;
  if (seen >= rank) return std::max(0.0, static_cast<double>(min));
  for (const auto& [bucket, n] : buckets) {
    seen += n;
    if (seen >= rank) {
      // This point has the same relative error to both edges of the bucket. The clamp makes a
      // period with a single value return that value as stored.
      const double mid = 2 * std::pow(kBucketGrowth, bucket) / (1 + kBucketGrowth);
      return std::clamp(mid, static_cast<double>(min), static_cast<double>(max));
    }
  }
  return max;
}

std::optional<double> RollupSummary::LossPercent() const {
  if (!count) return std::nullopt;
  return static_cast<double>(lossHundredths) / 100.0 / count;
}

// count, failures, valued, loss, then (with values) min, max, zeros, the bucket count, and each
// bucket as its distance from the one before (the first from 0, zigzag) and its count.
void EncodeSummary(const RollupSummary& s, std::string& out) {
  AppendVarint(out, s.count);
  AppendVarint(out, s.failures);
  AppendVarint(out, s.valued);
  AppendVarint(out, s.lossHundredths);
  if (!s.valued) return;
  appendFloat(out, s.min);
  appendFloat(out, s.max);
  AppendVarint(out, s.zeros);
  AppendVarint(out, s.buckets.size());
  std::int64_t previous = 0;
  for (const auto& [bucket, n] : s.buckets) {
    // Buckets 5 and 8 are written as steps 5 and 3. Only the first step can be negative, as the
    // list ascends.
    AppendVarint(out, ZigZag(bucket - previous));
    AppendVarint(out, n);
    previous = bucket;
  }
}

// Takes one summary off the front of `in` and leaves what follows. On false, `s` may be partly
// filled.
bool DecodeSummary(std::string_view& in, RollupSummary& s) {
  s = RollupSummary{};
  if (!readCount(in, s.count) || !readCount(in, s.failures) || !readCount(in, s.valued) ||
      !ReadVarint(in, s.lossHundredths))
    return false;
  if (s.failures > s.count || s.valued > s.count || s.lossHundredths > 10000ull * s.count) return false;
  if (!s.valued) return true;
  std::uint64_t n = 0;
  if (!readFloat(in, s.min) || !readFloat(in, s.max) || !readCount(in, s.zeros) || !ReadVarint(in, n)) return false;
  // Every bucket holds at least one value, so n cannot exceed valued; checking it here also bounds
  // the reserve below.
  if (n > s.valued || s.zeros > s.valued || s.min > s.max) return false;
  std::int64_t bucket = 0;
  std::uint64_t total = s.zeros;
  s.buckets.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t step = 0;
    std::uint32_t count = 0;
    if (!ReadVarint(in, step) || !readCount(in, count) || count == 0) return false;
    const std::int64_t next = bucket + UnZigZag(step);
    // Buckets after the first must strictly ascend, which Merge and Quantile rely on.
    if ((i && next <= bucket) || next < -kBucketLimit || next > kBucketLimit) return false;
    bucket = next;
    total += count;
    s.buckets.emplace_back(static_cast<std::int32_t>(bucket), count);
  }
  return total == s.valued;
}

}  // namespace pv::server
