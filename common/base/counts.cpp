// Byte and bit count texts.
#include "common/base/counts.h"

#include "common/base/process_log.h"

namespace pv {
namespace {

// n below `unit` as "%d <suffix>", else n over the largest power of `unit` whose integer
// quotient stays below `unit`, with one decimal and the prefix letter.
std::string countText(std::int64_t n, std::int64_t unit, char suffix) {
  if (n < unit) return Sprintf("%lld %c", static_cast<long long>(n), suffix);
  std::int64_t div = unit;
  int exp = 0;
  for (std::int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return Sprintf("%.1f %c%c", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp], suffix);
}

}  // namespace

std::string ByteCountIEC(std::int64_t n) { return countText(n, 1024, 'B'); }

std::string BitCountSI(std::int64_t bytes) {
  // Wraps around for counts beyond a 64-bit bit count, as the 64-bit multiplication always has.
  auto bits = static_cast<std::int64_t>(static_cast<std::uint64_t>(bytes) * 8u);
  return countText(bits, 1000, 'b');
}

}  // namespace pv
