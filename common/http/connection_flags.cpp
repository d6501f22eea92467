// The options of the frame's limits under load, and their ranges.
#include "common/http/connection_flags.h"

#include "common/base/process_log.h"

namespace pv {

namespace {

// Offers the connection limits as command-line options and carries the values into the server's
// settings. Both steps take their defaults from a fresh ServerSettings and share the option names
// below, so the log names an option as it was defined. Ranges are checked only when the values are
// applied. Both bounds are inclusive.
struct Range {
  const char* name;
  std::int64_t low, high;
};
constexpr Range kMaxConnections{"max-connections", 1, 65536};
constexpr Range kPerAddress{"max-connections-per-address", 0, 65536};
constexpr Range kHeaderBudget{"header-budget", 1, 4096};

// A value outside the range is replaced by the fallback, not moved to the nearest bound: 70000 for
// max-connections gives the default, not 65536.
std::int64_t inRange(const Range& r, std::int64_t value, std::int64_t fallback) {
  if (value >= r.low && value <= r.high) return value;
  Logf("Ignoring -%s %lld: it must be from %lld to %lld; using %lld", r.name, static_cast<long long>(value),
       static_cast<long long>(r.low), static_cast<long long>(r.high), static_cast<long long>(fallback));
  return fallback;
}

}  // namespace

// The help texts repeat the bounds of the ranges above as plain text, so a changed range must be
// changed here too.
void DefineConnectionFlags(FlagSet& flags, ConnectionFlags* out) {
  const ServerSettings defaults;
  flags.Int(kMaxConnections.name, static_cast<std::int64_t>(defaults.maxConnections),
            "Connections open at once, 1 to 65536", &out->maxConnections);
  flags.Int(kPerAddress.name, static_cast<std::int64_t>(defaults.maxConnectionsPerAddress),
            "Connections open at once from one address (IPv6: one /64), 0 to 65536; 0 for none but "
            "-max-connections (a server behind one reverse proxy)",
            &out->maxConnectionsPerAddress);
  flags.Int(kHeaderBudget.name, static_cast<std::int64_t>(defaults.headerBudget >> 20),
            "MiB for unfinished request headers past 16 KiB each, over all connections, 1 to 4096",
            &out->headerBudgetMiB);
}

void ApplyConnectionFlags(const ConnectionFlags& flags, ServerSettings& settings) {
  const ServerSettings defaults;
  // The check runs on the signed value, before the cast, since -1 would turn into a huge size_t.
  settings.maxConnections = static_cast<std::size_t>(
      inRange(kMaxConnections, flags.maxConnections, static_cast<std::int64_t>(defaults.maxConnections)));
  settings.maxConnectionsPerAddress = static_cast<std::size_t>(inRange(
      kPerAddress, flags.maxConnectionsPerAddress, static_cast<std::int64_t>(defaults.maxConnectionsPerAddress)));
  // The option counts MiB and the setting bytes: 4 becomes 4 << 20 = 4194304. The fallback is
  // shifted down first so that it is in MiB as well.
  settings.headerBudget = static_cast<std::size_t>(inRange(kHeaderBudget, flags.headerBudgetMiB,
                                                           static_cast<std::int64_t>(defaults.headerBudget >> 20)))
                          << 20;
}

}  // namespace pv
