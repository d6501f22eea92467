// Random (version 4) UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace pv {

// A new random UUID in canonical form: 36 characters, lower-case hex in groups 8-4-4-4-12.
// Drawn from the secure random source; a failing source ends the process (Fatal).
std::string NewUUID();

// Whether `text` is a UUID in that canonical form (any version): 36 characters, lower-case hex
// digits in groups 8-4-4-4-12 joined by "-". Such a text is safe as a file name.
bool IsCanonicalUUID(std::string_view text);

}  // namespace pv
