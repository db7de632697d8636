#include "sdk/qiz-forgix-runtime-api/identity_resolver.hpp"

#include <atomic>

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

IdentityCachePartition IdentityCachePartition::next() {
  static std::atomic<std::uint64_t> counter{0};
  return {counter.fetch_add(1, std::memory_order_relaxed)};
}

std::string debug_text(IdentityCachePartition partition) {
  return fmt::format("IdentityCachePartition({})", partition.value);
}

std::string debug_text(const SharedIdentityResolver& resolver) {
  return "SharedIdentityResolver { inner: " + resolver.inner_->debug() +
         ", cache_partition: " + debug_text(resolver.cache_partition_) + " }";
}

}  // namespace qiz::forgix::runtime_api
