/*
 * Replaces the global operator new and delete and the C function aligned_alloc, adding one to an
 * atomic counter for each allocation request. Memory then comes from malloc or posix_memalign,
 * whose blocks free accepts alike, so the delete forms need no record of the source. Direct malloc
 * calls and frees are not counted.
 */
#include "bench/allocation_count.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> news{0};
std::atomic<std::uint64_t> aligned_allocs{0};

void* aligned_or_null(std::size_t alignment, std::size_t size) noexcept {
  void* memory = nullptr;
  // posix_memalign wants at least pointer alignment, so a request for 4 becomes 8 on a 64-bit
  // platform. A size of 0 becomes 1, as operator new must return a non-null pointer.
  return ::posix_memalign(&memory, std::max(alignment, sizeof(void*)), size == 0 ? 1 : size) == 0 ? memory : nullptr;
}

}  // namespace

namespace kelvo::bench {

AllocationCount allocations_so_far() {
  return {news.load(std::memory_order_relaxed), aligned_allocs.load(std::memory_order_relaxed)};
}

}  // namespace kelvo::bench

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  aligned_allocs.fetch_add(1, std::memory_order_relaxed);
  return aligned_or_null(alignment, size);
}

void* operator new(std::size_t size) {
  news.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  news.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = aligned_or_null(static_cast<std::size_t>(alignment), size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
