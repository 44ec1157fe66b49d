// How the process gives memory back to the system.
#pragma once

namespace platform {

// From now on every block of 128 KiB or more is mapped on its own and
// unmapped when freed, so that a burst of large buffers (request bodies of up
// to 1 MiB) leaves no lasting growth. Without it the C library raises that
// bound after each such free and keeps later blocks in its heaps, where they
// stay resident. A build whose sanitizer replaces the allocator ignores it.
void MapLargeBlocksApart();

}  // namespace platform
