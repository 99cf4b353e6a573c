#pragma once
// How the process's allocator gives memory back to the operating system.

#include <cstddef>

namespace vorn::ProcessMemory {

// For a process that serves one request after another, each building and freeing the same
// few megabytes of tables: freed memory up to `keptFree` stays with the process for the
// next request instead of being returned and faulted in again, and blocks under
// `largeBlock` come from the heap (larger ones are mapped on their own and returned when
// freed). Call once, at start, before other threads run.
void keepFreedMemoryForReuse(std::size_t keptFree, std::size_t largeBlock);

}  // namespace vorn::ProcessMemory
