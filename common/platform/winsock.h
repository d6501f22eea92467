// Winsock must be started once per process before any socket or name call on Windows; the
// Windows seam files call this first. Other platforms need nothing.
#pragma once

namespace pv {

// Starts Winsock 2.2 once for the whole process (later calls return at once). Thread-safe.
void EnsureWinsock();

}  // namespace pv
