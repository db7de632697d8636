// White-box view of the allocator for tests.
#pragma once

#include <cstddef>

namespace qiz::lc::mem {

// Called by OPENSSL_free with the whole block (header included) after it has
// been wiped and before libc gets it back; none by default.
using ReleaseObserver = void (*)(const void* block, std::size_t block_size);

void set_release_observer(ReleaseObserver observer);

// Test seam: while the calling thread has one, every allocation asks it
// whether to fail as if libc had none. Only test support sets one; production
// allocations pay a single untaken branch.
using AllocationFailure = bool (*)();
extern constinit thread_local AllocationFailure thread_allocation_failure;

// Allocations this thread has asked for (failed ones included), so a test can
// show that a warmed-up path allocates nothing.
std::size_t allocation_count();

}  // namespace qiz::lc::mem
