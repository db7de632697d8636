#include "platform/testing/freed_blocks.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace kelvo::platform::testing {

namespace {

// Plain storage only: operator delete reads it, and may run before any
// constructor or after every destructor.
struct Watched {
  std::atomic<bool> on;
  char marker[64];
  std::size_t marker_len;
  std::atomic<std::size_t> holding;
  std::atomic<std::size_t> freed;
};
constinit Watched watched{};

void check_block(void* block) {
  if (block == nullptr || !watched.on.load(std::memory_order_acquire)) return;
  watched.freed.fetch_add(1, std::memory_order_relaxed);
  if (::memmem(block, ::malloc_usable_size(block), watched.marker, watched.marker_len) != nullptr) {
    watched.holding.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

FreedBlocksWatch::FreedBlocksWatch(std::string_view marker) {
  if (marker.empty() || marker.size() > sizeof(watched.marker) || watched.on.load()) {
    throw std::invalid_argument("one watch at a time, for 1 to 64 bytes");
  }
  ::memcpy(watched.marker, marker.data(), marker.size());
  watched.marker_len = marker.size();
  watched.holding = 0;
  watched.freed = 0;
  watched.on.store(true, std::memory_order_release);
}

FreedBlocksWatch::~FreedBlocksWatch() { watched.on.store(false, std::memory_order_release); }

std::size_t FreedBlocksWatch::holding_marker() const { return watched.holding.load(); }

std::size_t FreedBlocksWatch::freed() const { return watched.freed.load(); }

}  // namespace kelvo::platform::testing

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* block) noexcept {
  kelvo::platform::testing::check_block(block);
  std::free(block);
}

void operator delete[](void* block) noexcept { ::operator delete(block); }

void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }

void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
