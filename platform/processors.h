// The processors the calling process may run on.
#pragma once

namespace platform {

// How many processors the process's affinity mask lets it run on (what
// `nproc` prints), at least 1. A process pinned to some processors (taskset,
// a service's CPUAffinity=) gets the size of that set, not the machine's.
unsigned UsableProcessorCount();

}  // namespace platform
