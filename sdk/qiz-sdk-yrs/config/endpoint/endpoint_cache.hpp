#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sdk/qiz-forgix-types/endpoint.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/params.hpp"

namespace qiz::sdk::yrs::config::endpoint {

// The last endpoint resolved, with the parameters it was resolved for.
// Reads take no lock: the slot is an atomic pointer to an immutable pair.
// A replaced pair is kept, not freed, until the cache goes, so a reader
// never holds a freed pair; storing parameters seen before reuses their
// pair, so the pairs kept are one per parameter set the client used (a
// client's parameters take very few values).
class EndpointCache {
 public:
  EndpointCache() = default;
  EndpointCache(const EndpointCache&) = delete;
  EndpointCache& operator=(const EndpointCache&) = delete;

  // A copy of the cached endpoint when the slot holds a pair for `params`.
  std::optional<forgix::types::Endpoint> find(const Params& params) const;
  // Makes (params, endpoint) the slot's pair.
  void store(const Params& params, const forgix::types::Endpoint& endpoint);

 private:
  struct Pair {
    Params params;
    forgix::types::Endpoint endpoint;
  };

  std::atomic<const Pair*> slot_{nullptr};
  std::mutex writers_;
  // Every pair the slot has held; owned here, freed once with the cache.
  std::vector<std::unique_ptr<const Pair>> pairs_;
};

}  // namespace qiz::sdk::yrs::config::endpoint
