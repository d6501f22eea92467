// Process-wide resource settings of the platform: the open-file limit and the allocator's
// holding on to freed memory.
#pragma once

#include <cstdint>

namespace pv {

// Raises the soft open-file limit to the hard one, so that each connection (one descriptor)
// counts against the limit the administrator set, not the usual soft 1024. Returns the soft
// limit in force afterwards (0 where the platform has none). Call once at start.
std::uint64_t RaiseOpenFileLimit();

// Bounds the allocator's per-thread pools, so that memory freed by one connection's thread can
// serve the next one instead of staying in a pool of its own. Call once at start, before threads.
void LimitAllocatorPools();

// Hands the allocator's free memory back to the system (after a burst of connections ended).
// Thread-safe; it takes a moment, so call it rarely.
void ReturnFreeMemory();

}  // namespace pv
