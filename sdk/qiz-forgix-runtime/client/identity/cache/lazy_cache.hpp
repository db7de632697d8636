#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sdk/qiz-forgix-runtime-api/identity_cache.hpp"
#include "sdk/qiz-forgix-runtime/expiring_cache.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime::client::identity::cache {

using IdentityExpiringCache = ExpiringCache<runtime_api::Identity, types::BoxError>;

// The resolver did not answer within the load timeout.
struct TimedOutError {
  types::Duration timeout;

  std::string to_string() const { return "identity resolver timed out after " + types::duration_text(timeout); }
  friend std::string debug_text(const TimedOutError& error) {
    return "TimedOutError(" + types::duration_text(error.timeout) + ")";
  }
};

// A client configuration the cache cannot work with.
struct IdentityCacheConfigError {
  std::string message;

  std::string to_string() const { return message; }
  friend std::string debug_text(const IdentityCacheConfigError& error) {
    return "IdentityCacheConfigError(" + error.message + ")";
  }
};

// One ExpiringCache per resolver partition, at most max_partitions of them.
// The lock is never held across a suspension.
class CachePartitions {
 public:
  CachePartitions(types::Duration buffer_time, std::size_t max_partitions)
      : buffer_time_(buffer_time), max_partitions_(max_partitions) {}

  // The partition's cache, made (evicting another when full) on first use;
  // a new one is recorded in `span`.
  IdentityExpiringCache partition(runtime_api::IdentityCachePartition partition,
                                  const kelvo::platform::log::Span& span);

  // The partition's identity when it holds one that is fresh at `now`:
  // a hit, found without copying the partition's cache or waiting.
  std::optional<runtime_api::Identity> fresh_identity(runtime_api::IdentityCachePartition partition,
                                                      types::SystemTime now) const;

  friend std::string debug_text(const CachePartitions& partitions);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, IdentityExpiringCache> partitions_;
  types::Duration buffer_time_;
  std::size_t max_partitions_;
};

// Keeps one identity per resolver partition until shortly before it expires;
// concurrent callers on an empty partition share one resolution.
class LazyCache final : public runtime_api::IdentityCache {
 public:
  using JitterFraction = std::function<double()>;
  class Builder;

  // runtime_api::IdentityCache
  std::string debug() const override;
  runtime_api::IdentityFuture resolve_cached_identity(runtime_api::SharedIdentityResolver resolver,
                                                      const runtime_api::RuntimeComponents& components,
                                                      const types::ConfigBag& cfg) const override;
  std::expected<void, types::BoxError> validate_base_client_config(const runtime_api::RuntimeComponentsBuilder& builder,
                                                                   const types::ConfigBag& cfg) const override;
  std::expected<void, types::BoxError> validate_final_config(const runtime_api::RuntimeComponents& components,
                                                             const types::ConfigBag& cfg) const override;

 private:
  LazyCache(std::shared_ptr<CachePartitions> partitions, std::optional<types::Duration> load_timeout,
            types::Duration buffer_time, JitterFraction jitter_fraction, types::Duration default_expiration)
      : partitions_(std::move(partitions)),
        load_timeout_(load_timeout),
        buffer_time_(buffer_time),
        jitter_fraction_(std::move(jitter_fraction)),
        default_expiration_(default_expiration) {}

  // The configured load timeout, or the one derived from `cfg`.
  types::Duration load_timeout_for(const types::ConfigBag& cfg) const;

  std::shared_ptr<CachePartitions> partitions_;
  std::optional<types::Duration> load_timeout_;
  types::Duration buffer_time_;
  JitterFraction jitter_fraction_;
  types::Duration default_expiration_;
};

class LazyCache::Builder {
 public:
  Builder& load_timeout(types::Duration timeout) {
    load_timeout_ = timeout;
    return *this;
  }
  Builder& buffer_time(types::Duration buffer_time) {
    buffer_time_ = buffer_time;
    return *this;
  }
  Builder& buffer_time_jitter_fraction(JitterFraction fraction) {
    jitter_fraction_ = std::move(fraction);
    return *this;
  }
  Builder& default_expiration(types::Duration expiration) {
    default_expiration_ = expiration;
    return *this;
  }
  Builder& max_partitions(std::size_t max) {
    max_partitions_ = max;
    return *this;
  }

  // Refuses a default_expiration below 15 minutes.
  std::expected<LazyCache, types::BoxError> build() const;

 private:
  std::optional<types::Duration> load_timeout_;
  types::Duration buffer_time_ = types::Duration::from_secs(10);
  JitterFraction jitter_fraction_;
  types::Duration default_expiration_ = types::Duration::from_secs(900);
  std::size_t max_partitions_ = 64;
};

}  // namespace qiz::forgix::runtime::client::identity::cache
