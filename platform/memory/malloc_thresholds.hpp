#pragma once

// Process-wide malloc settings, applied first thing in main.
namespace kelvo::platform::memory {

// Keeps freed heap memory for reuse instead of giving it back to the kernel
// after each burst: a stream of output frames otherwise faults its buffers
// in again page by page, which costs more than the copy on a paravirtualised
// kernel. An idle process is unaffected: only memory it once used is kept.
void set_malloc_thresholds();

}  // namespace kelvo::platform::memory
