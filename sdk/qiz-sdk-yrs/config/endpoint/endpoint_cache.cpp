/*
 * Publishes the latest endpoint through an atomic pointer: find() compares one pair, while store()
 * serialises writers and searches all the kept pairs.
 */
#include "sdk/qiz-sdk-yrs/config/endpoint/endpoint_cache.hpp"

#include <algorithm>

namespace qiz::sdk::yrs::config::endpoint {

static_assert(std::atomic<const void*>::is_always_lock_free);

std::optional<forgix::types::Endpoint> EndpointCache::find(const Params& params) const {
  // Pairs with the release store below, so the pair is seen fully built.
  const Pair* pair = slot_.load(std::memory_order_acquire);
  if (pair == nullptr || !(pair->params == params)) return std::nullopt;
  return pair->endpoint;
}

void EndpointCache::store(const Params& params, const forgix::types::Endpoint& endpoint) {
  std::lock_guard lock(writers_);
  auto known = std::ranges::find_if(pairs_, [&](const auto& pair) { return pair->params == params; });
  // For known parameters the first endpoint stays and the one passed in is ignored.
  if (known == pairs_.end()) {
    pairs_.push_back(std::make_unique<const Pair>(Pair{params, endpoint}));
    known = std::prev(pairs_.end());
  }
  slot_.store(known->get(), std::memory_order_release);
}

}  // namespace qiz::sdk::yrs::config::endpoint
