// Windows process limits. Sockets are kernel handles that no per-process limit like the POSIX
// open-file limit counts, and the process heap shares its free blocks between threads, so the
// first two are no-ops; free memory is handed back by decommitting the heap's free blocks.
#include <windows.h>

#include "common/platform/process_limits.h"

namespace pv {

std::uint64_t RaiseOpenFileLimit() { return 0; }

void LimitAllocatorPools() {}

void ReturnFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace pv
