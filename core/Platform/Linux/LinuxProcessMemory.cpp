#include "Platform/ProcessMemory.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace vorn::ProcessMemory {

// glibc returns the free top of the heap once it passes a threshold that follows the
// largest block freed so far, so a request that frees a few megabytes of tables hands them
// back and the next one faults every page in again. Both settings fixed turn that
// adjustment off.
void keepFreedMemoryForReuse(std::size_t keptFree, std::size_t largeBlock) {
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(keptFree, INT_MAX)));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(largeBlock, INT_MAX)));
}

}  // namespace vorn::ProcessMemory
