// The command-line options that set the HTTPS frame's limits under load.
#pragma once

#include <cstdint>

#include "common/base/flags.h"
#include "common/http/https_server.h"

namespace pv {

// The option values as parsed; DefineConnectionFlags sets them to the listener's defaults.
struct ConnectionFlags {
  std::int64_t maxConnections = 0, maxConnectionsPerAddress = 0, headerBudgetMiB = 0;
};

// Defines -max-connections (1 to 65536), -max-connections-per-address (0 to 65536; 0 leaves
// only the cap in all) and -header-budget (MiB, 1 to 4096), with ServerSettings' defaults.
void DefineConnectionFlags(FlagSet& flags, ConnectionFlags* out);

// Puts the values into `settings`. A value out of its range is logged ("Ignoring
// -max-connections 0: it must be from 1 to 65536; using 1024") and the default kept.
void ApplyConnectionFlags(const ConnectionFlags& flags, ServerSettings& settings);

}  // namespace pv
