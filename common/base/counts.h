// Short texts for byte and bit counts, for logs and result items.
#pragma once

#include <cstdint>
#include <string>

namespace pv {

// Bytes with binary prefixes: "1023 B", "1.5 KB", "1024.0 KB" (the prefix is chosen on the
// integer quotient). Negative counts give "%d B". Thread-safe.
std::string ByteCountIEC(std::int64_t n);

// The bits of `bytes` bytes with decimal prefixes: "992 b", "1.0 Kb", "1.0 Mb". Callers append
// "ps" for a rate. Thread-safe.
std::string BitCountSI(std::int64_t bytes);

}  // namespace pv
