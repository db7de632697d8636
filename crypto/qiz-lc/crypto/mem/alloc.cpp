// Heap blocks with a size header, so that release can wipe every byte the
// block ever held.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/mem/internal.hpp"

namespace qiz::lc::mem {
namespace {

using Header = std::uint64_t;
constexpr std::size_t kHeaderSize = sizeof(Header);

// Atomic because any thread may release a block while another sets the observer.
std::atomic<ReleaseObserver> release_observer{nullptr};

thread_local std::size_t allocations = 0;

// Counts the allocation and tells whether the thread's test seam fails it.
bool injected_failure() {
  // Counted before the hook is asked, so a hook that reads allocation_count() sees the current
  // attempt included, and injected failures count as well.
  ++allocations;
  const AllocationFailure fails = thread_allocation_failure;
  return fails != nullptr && fails();
}

// Valid only for a pointer that OPENSSL_malloc returned; for any other, the bytes in front are not
// a size.
Header& header_of(void* payload) {
  return *reinterpret_cast<Header*>(static_cast<unsigned char*>(payload) - kHeaderSize);
}

}  // namespace

constinit thread_local AllocationFailure thread_allocation_failure = nullptr;

void set_release_observer(ReleaseObserver observer) { release_observer.store(observer); }

std::size_t allocation_count() { return allocations; }

}  // namespace qiz::lc::mem

using qiz::lc::mem::kHeaderSize;

void* OPENSSL_malloc(size_t size) {
  // Without this check the sum below would wrap: SIZE_MAX plus the 8-byte header would request 7
  // bytes. A size of 0 is allowed and yields a non-null pointer to an empty payload.
  if (size > SIZE_MAX - kHeaderSize) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  auto* block = qiz::lc::mem::injected_failure()
                    ? nullptr
                    : static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
  if (block == nullptr) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const qiz::lc::mem::Header header = size;
  std::memcpy(block, &header, kHeaderSize);
  return block + kHeaderSize;
}

void* OPENSSL_zalloc(size_t size) {
  void* payload = OPENSSL_malloc(size);
  if (payload != nullptr && size != 0) {
    std::memset(payload, 0, size);
  }
  return payload;
}

void* OPENSSL_calloc(size_t count, size_t size) {
  // Dividing tests for overflow without performing it, and checking size first avoids a division
  // by zero.
  if (size != 0 && count > SIZE_MAX / size) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return nullptr;
  }
  return OPENSSL_zalloc(count * size);
}

void OPENSSL_free(void* ptr) {
  if (ptr == nullptr) {
    return;
  }
  // The size must be read before the wipe, which clears the header too.
  const std::size_t block_size = qiz::lc::mem::header_of(ptr) + kHeaderSize;
  void* block = static_cast<unsigned char*>(ptr) - kHeaderSize;
  OPENSSL_cleanse(block, block_size);
  // The observer runs after the wipe and before the free, while the block can still be read.
  if (auto observer = qiz::lc::mem::release_observer.load()) {
    observer(block, block_size);
  }
  std::free(block);
}

void* OPENSSL_realloc(void* ptr, size_t new_size) {
  if (ptr == nullptr) {
    return OPENSSL_malloc(new_size);
  }
  // Never resized in place: the old block must be wiped, not handed back as is.
  void* moved = OPENSSL_malloc(new_size);
  // On failure the old block is left untouched and still belongs to the caller.
  if (moved == nullptr) {
    return nullptr;
  }
  const std::size_t old_size = qiz::lc::mem::header_of(ptr);
  // Copies the smaller of the two sizes; when the block grows, the bytes past old_size are
  // uninitialised.
  std::memcpy(moved, ptr, old_size < new_size ? old_size : new_size);
  OPENSSL_free(ptr);
  return moved;
}

void* OPENSSL_memdup(const void* data, size_t size) {
  // An empty input also gives null, but without queuing an error, so null alone does not mean that
  // allocation failed.
  if (size == 0) {
    return nullptr;
  }
  void* copy = OPENSSL_malloc(size);
  if (copy != nullptr) {
    std::memcpy(copy, data, size);
  }
  return copy;
}
