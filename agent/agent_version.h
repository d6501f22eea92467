// The version text the agent reports in "/info".
#pragma once

namespace pv::agent {
extern const char* const kVersion;
}
