#include "crypto/testing/seams/failing_allocations.hpp"

#include "crypto/qiz-lc/crypto/mem/internal.hpp"

namespace qiz::lc::mem {
namespace {

thread_local std::size_t allocations_until_failure = 0;

// Counts down to the failing allocation, then leaves the allocator alone.
bool count_down() {
  if (--allocations_until_failure != 0) {
    return false;
  }
  thread_allocation_failure = nullptr;
  return true;
}

}  // namespace

void fail_nth_allocation(std::size_t n) {
  allocations_until_failure = n;
  thread_allocation_failure = n == 0 ? nullptr : &count_down;
}

}  // namespace qiz::lc::mem
