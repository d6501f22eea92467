// The version text the agent reports.
#include "agent/agent_version.h"

namespace pv::agent {
const char* const kVersion = "0.1";
}
