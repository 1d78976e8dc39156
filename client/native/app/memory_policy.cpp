/*
 * Fixes the glibc mmap threshold at 1 MiB; elsewhere does nothing.
 */
#include "client/native/app/memory_policy.hpp"

#include <malloc.h>

namespace qm::native {

void release_large_blocks_when_freed() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

}  // namespace qm::native
