// White-box view of the allocator for tests.
#pragma once

#include <cstddef>

namespace qiz::lc::mem {

// Called by OPENSSL_free with the whole block (header included) after it has
// been wiped and before libc gets it back; none by default.
using ReleaseObserver = void (*)(const void* block, std::size_t block_size);

void set_release_observer(ReleaseObserver observer);

// Allocation-failure injection for this thread: the nth allocation from now
// (1 = the next one) fails as if libc had none; 0 disarms it.
void fail_nth_allocation(std::size_t n);

// Allocations this thread has asked for (failed ones included), so a test can
// show that a warmed-up path allocates nothing.
std::size_t allocation_count();

}  // namespace qiz::lc::mem
