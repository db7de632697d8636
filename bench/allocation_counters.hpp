#pragma once

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/allocation_count.hpp"

namespace kelvo::bench {

// Counts from its making to report(), per iteration: "allocs/<unit>" is
// every allocation, "frames/<unit>" the aligned ones among them (coroutine
// frames and handlers Asio's per-thread cache could not recycle), each
// divided by the `per_iteration` units an iteration runs.
class AllocationCounters {
 public:
  AllocationCounters() : before_(allocations_so_far()) {}

  void report(benchmark::State& state, std::string_view unit, int units_per_iteration = 1) const {
    const AllocationCount now = allocations_so_far();
    const auto per_iteration = [&](std::uint64_t delta) {
      return benchmark::Counter(static_cast<double>(delta) / units_per_iteration, benchmark::Counter::kAvgIterations);
    };
    state.counters["allocs/" + std::string(unit)] = per_iteration(now.total() - before_.total());
    state.counters["frames/" + std::string(unit)] = per_iteration(now.aligned_allocs - before_.aligned_allocs);
  }

 private:
  AllocationCount before_;
};

}  // namespace kelvo::bench
