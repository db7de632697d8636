// White-box view of the allocator for tests.
#pragma once

#include <cstddef>

namespace qiz::lc::mem {

// Called by OPENSSL_free with the whole block (header included) after it has
// been wiped and before libc gets it back; none by default.
using ReleaseObserver = void (*)(const void* block, std::size_t block_size);

void set_release_observer(ReleaseObserver observer);

}  // namespace qiz::lc::mem
