// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace pv {

// A new random UUID in canonical form: 36 characters, lower-case hex in groups 8-4-4-4-12.
// Drawn from the secure random source; a failing source ends the process (Fatal).
std::string NewUUID();

}  // namespace pv
