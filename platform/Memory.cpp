#include "platform/Memory.h"

#include <cstdlib> // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void KeepLargeBlocksForReuse()
{
#if defined(__GLIBC__)
    // The largest threshold the library takes: above it, blocks are still mapped on their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Freed memory at the top of the heap is kept up to this much (a few messages' worth).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

} // namespace platform
