// Allocation-failure injection for the crypto library's tests.
#pragma once

#include <cstddef>

namespace qiz::lc::mem {

// For the calling thread, the nth allocation from now (1 = the next one)
// fails as if libc had none; 0 disarms it.
void fail_nth_allocation(std::size_t n);

}  // namespace qiz::lc::mem
