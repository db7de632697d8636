#pragma once

#include <cstdint>

// A program linking this has every operator new (over-aligned ones too) and
// std::aligned_alloc counted, a relaxed atomic add each, so a benchmark can
// report the allocations an operation costs.
namespace kelvo::bench {

struct AllocationCount {
  std::uint64_t news = 0;
  // How Asio allocates the coroutine frames and handlers its per-thread cache cannot recycle.
  std::uint64_t aligned_allocs = 0;

  std::uint64_t total() const { return news + aligned_allocs; }
};

AllocationCount allocations_so_far();

}  // namespace kelvo::bench
