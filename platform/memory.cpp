#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void MapLargeBlocksApart() {
  // A fixed bound also stops the C library from moving it (and the trim
  // bound) by itself.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace platform
