#include "platform/memory/malloc_thresholds.hpp"

#include <malloc.h>

namespace kelvo::platform::memory {

namespace {

// Setting either threshold stops glibc from raising them by itself as large
// blocks are freed, so both are given. This one is about a ttrpc frame's largest
// payload: frame buffers come from the heap, where a freed one is
// reused, never from a fresh mapping.
constexpr int kMmapThreshold = 4 << 20;
// Free memory above an arena's top is given back only beyond this. A stream's
// reply queue holds up to 64 frames, 4 MiB at 64 KiB each, and a burst that
// fills it and drains again must not be returned and faulted in once more.
constexpr int kTrimThreshold = 16 << 20;

}  // namespace

void set_malloc_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace kelvo::platform::memory
