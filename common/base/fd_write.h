// Writing all of a buffer to an open file descriptor of the platform (a file, a pipe, standard
// output or error), retrying short and interrupted writes.
#pragma once

#include <string_view>

#include "common/base/result.h"

namespace pv {

// The descriptors every process starts with, the same on every platform.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Errors: the system's text for the failure, e.g. "No space left on device".
Status WriteAll(int fd, std::string_view data);

}  // namespace pv
