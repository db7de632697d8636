// Watches the allocator for one test: which blocks were released and how
// many allocations succeeded, so a test can show an object was freed (or
// nothing leaked) without waiting for the leak checker at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace qiz::lc::evp_testing {

class ReleaseWatch {
 public:
  ReleaseWatch() {
    released().clear();
    mem::set_release_observer([](const void* block, std::size_t) { released().insert(block); });
  }
  ~ReleaseWatch() {
    mem::set_release_observer(nullptr);
    mem::fail_nth_allocation(0);
  }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Whether the block holding this payload went back to the allocator.
  static bool was_released(const void* payload) {
    return released().contains(static_cast<const std::uint8_t*>(payload) - kHeaderSize);
  }
  static std::size_t release_count() { return released().size(); }

 private:
  static constexpr std::size_t kHeaderSize = 8;

  static std::multiset<const void*>& released() {
    static std::multiset<const void*> blocks;
    return blocks;
  }
};

}  // namespace qiz::lc::evp_testing
