/*
 * Serves identities from expiring caches, one per partition, and loads them under a timeout on a
 * miss. resolve_cached_identity first looks for a fresh identity without suspending; failing that,
 * it finds or creates the partition and hands a Load to resolve_through, which looks again and
 * then lets the partition run load_identity. The partition map is shared between callers behind a
 * reader-writer lock. Configuration must pass validation before the first resolve, which treats a
 * missing time source or sleep as fatal.
 */
#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/cache/load_timeout.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::identity::cache {
namespace {

namespace log = kelvo::platform::log;
using runtime_api::Identity;
using runtime_api::IdentityResult;

constexpr std::string_view kLazyTarget = "qiz_forgix_runtime::client::identity::cache::lazy";

constexpr std::string_view kNoTimeSource =
    "Lazy identity caching requires a time source to be configured. Set a time source using the `time_source` "
    "method on config. If this isn't possible, then disable identity caching by calling the `identity_cache` "
    "method on config with `IdentityCache::no_cache()`";
constexpr std::string_view kNoSleep =
    "Lazy identity caching requires an async sleep implementation to be configured. Set a sleep impl using the "
    "`sleep_impl` method on config. If this isn't possible, then disable identity caching by calling the "
    "`identity_cache` method on config with `IdentityCache::no_cache()`";

// Builds the fields only when the record is wanted: the cache-hit path must
// not allocate for a record nobody reads.
template <class Fields>
void debug_event(const log::Span& span, std::string_view message, Fields fields) {
  if (!log::log_enabled(log::Level::Debug, kLazyTarget)) return;
  log::write(log::Level::Debug, kLazyTarget, message, fields(), span);
}

// Gives a fraction from 0 up to, but not including, 0.5: a draw of 0.6 becomes 0.3. The generator
// is per thread, so concurrent loads need no lock around it.
double default_jitter_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator) * 0.5;
}

// Rounds to the nearest nanosecond, since a floating-point duration does not convert to an
// integral one implicitly.
types::Duration seconds_duration(double seconds) {
  return types::Duration::from_chrono(
      std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::expected<void, types::BoxError> check_present(bool time_source, bool sleep) {
  // The time source is tested first, so when both are absent the error names only that one.
  if (!time_source) return std::unexpected(types::box_error(IdentityCacheConfigError{std::string(kNoTimeSource)}));
  if (!sleep) return std::unexpected(types::box_error(IdentityCacheConfigError{std::string(kNoSleep)}));
  return {};
}

// What one load needs, copied so that it does not depend on the cache.
struct Load {
  runtime_api::SharedIdentityResolver resolver;
  // Borrowed, as is `cfg`: the caller must keep both alive until the identity future has finished.
  const runtime_api::RuntimeComponents* components;
  const types::ConfigBag* cfg;
  async::SharedTimeSource time_source;
  // Read once when the resolve begins, and used for the cache lookups, the default expiration and
  // the load time in the log.
  types::SystemTime now;
  types::Duration load_timeout;
  types::Duration default_expiration;
  types::Duration buffer_time;
  LazyCache::JitterFraction jitter_fraction;
  // The call's span.
  log::Span span;
};

// `expiration` comes without the jitter. With a resolve begun at 100 s, a load done at 102 s and
// an expiration of 1000 s, the record says the load took 2 s and the identity is valid for 898 s.
void log_cache_miss(const Load& load, types::SystemTime expiration, const log::Span& span) {
  if (!log::log_enabled(log::Level::Debug, kLazyTarget)) return;
  const types::SystemTime loaded_at = load.time_source->now();
  log::log_in(span, log::Level::Debug, kLazyTarget,
              {{"new_expiration", debug_text(expiration)},
               {"valid_for", types::duration_text(span_between(loaded_at, expiration))},
               {"partition", debug_text(load.resolver.cache_partition())}},
              "identity cache miss occurred; added new identity (took {})",
              types::duration_text(span_between(load.now, loaded_at)));
}

// Both references point into the frame of resolve_through, which has to stay suspended on this
// load while it runs.
kelvo::platform::Awaitable<std::expected<IdentityExpiringCache::Loaded, types::BoxError>> load_identity(
    const Load& load, async::Sleep& timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  const log::Span span(log::Level::Debug, kLazyTarget, "lazy_load_identity", {}, load.span);
  // Index 1 means the timeout won. Its sleep was made in resolve_cached_identity, before the
  // partition lookup, and is used up here, so the loader is good for one run.
  auto outcome = co_await (load.resolver->resolve_identity(*load.components, *load.cfg).get() || std::move(timeout));
  if (outcome.index() == 1) co_return std::unexpected(types::box_error(TimedOutError{load.load_timeout}));
  IdentityResult resolved = std::move(std::get<0>(outcome));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The default counts from the start of the resolve, not from the end of the load: begun at 100 s
  // with a default of 900 s, the identity expires at 1000 s even if loading took 2 s.
  const types::SystemTime expiration = resolved->expiration().value_or(later_by(load.now, load.default_expiration));
  // The jitter moves only the expiry given to the cache; the identity keeps its own. A buffer time
  // of 10 s and a fraction of 0.3 give 3 s, so an expiration of 1000 s is stored as 1003 s.
  const types::Duration jitter = seconds_duration(float_seconds(load.buffer_time) * load.jitter_fraction());
  log_cache_miss(load, expiration, span);
  co_return IdentityExpiringCache::Loaded{std::move(*resolved), later_by(expiration, jitter)};
}

void log_cache_hit(const log::Span& span, const Identity& cached, types::Duration buffer_time, types::SystemTime now) {
  debug_event(span, "loaded identity from cache", [&] {
    return std::vector<log::Field>{{"buffer_time", types::duration_text(buffer_time)},
                                   {"cached_expiration", types::debug_string(cached.expiration())},
                                   {"now", debug_text(now)}};
  });
}

// The parameters are taken by value so that the coroutine frame owns them after
// resolve_cached_identity has returned.
kelvo::platform::Awaitable<IdentityResult> resolve_through(IdentityExpiringCache cache, Load load,
                                                           async::Sleep timeout) {
  // A second look, as another task may have filled the partition since the check in
  // resolve_cached_identity.
  std::optional<Identity> cached = co_await cache.cached_value(load.now, load.span);
  if (cached) {
    log_cache_hit(load.span, *cached, load.buffer_time, load.now);
    co_return std::move(*cached);
  }
  auto loader = [&load, &timeout] { return load_identity(load, timeout); };
  IdentityResult loaded = co_await cache.load_once(loader);
  if (loaded) log::log_in(load.span, log::Level::Debug, kLazyTarget, {}, "loaded identity");
  co_return loaded;
}

}  // namespace

IdentityExpiringCache CachePartitions::partition(runtime_api::IdentityCachePartition partition, const log::Span& span) {
  {
    std::shared_lock read(mutex_);
    if (auto found = partitions_.find(partition.value); found != partitions_.end()) return found->second;
  }
  std::unique_lock write(mutex_);
  // Looked up again because another thread may have added the partition between the release of the
  // read lock and this one.
  if (auto found = partitions_.find(partition.value); found != partitions_.end()) return found->second;
  // Tasks already waiting on an evicted partition keep their own copy of it.
  if (!partitions_.empty() && partitions_.size() >= max_partitions_) partitions_.erase(partitions_.begin());
  // The erase comes before the insert, so with a maximum of 2 a third partition replaces whichever
  // entry is first in the map's own order. A maximum of 0 still leaves one entry, since an empty
  // map skips the erase.
  auto inserted = partitions_.emplace(partition.value, IdentityExpiringCache(buffer_time_)).first->second;
  log::log_in(span, log::Level::Debug, kLazyTarget, {{"partition_count", std::to_string(partitions_.size())}},
              "identity cache partition created");
  return inserted;
}

std::optional<Identity> CachePartitions::fresh_identity(runtime_api::IdentityCachePartition partition,
                                                        types::SystemTime now) const {
  // Held through fresh_value, because `found` points into the map and a writer could erase the
  // entry. An unknown partition gives nothing and is not created here.
  std::shared_lock read(mutex_);
  auto found = partitions_.find(partition.value);
  if (found == partitions_.end()) return std::nullopt;
  return found->second.fresh_value(now);
}

std::string debug_text(const CachePartitions& partitions) {
  std::shared_lock read(partitions.mutex_);
  return fmt::format("CachePartitions {{ partitions: RwLock {{ {} entries }}, buffer_time: {}, max_partitions: {} }}",
                     partitions.partitions_.size(), types::duration_text(partitions.buffer_time_),
                     partitions.max_partitions_);
}

std::string LazyCache::debug() const {
  return fmt::format(
      "LazyCache {{ partitions: {}, load_timeout: {}, buffer_time: {}, buffer_time_jitter_fraction: Fn, "
      "default_expiration: {} }}",
      debug_text(*partitions_),
      load_timeout_ ? "Some(" + types::duration_text(*load_timeout_) + ")" : std::string("None"),
      types::duration_text(buffer_time_), types::duration_text(default_expiration_));
}

runtime_api::IdentityFuture LazyCache::resolve_cached_identity(runtime_api::SharedIdentityResolver resolver,
                                                               const runtime_api::RuntimeComponents& components,
                                                               const types::ConfigBag& cfg) const {
  auto time_source = components.time_source();
  auto sleep_impl = components.sleep_impl();
  // validate_final_config rejects a configuration that lacks either one, so getting here without
  // them is a broken precondition, not an error to return.
  if (!time_source || !sleep_impl) types::fatal("validated");
  const types::SystemTime now = (*time_source)->now();
  const log::Span& span = runtime_api::call_span(cfg);
  debug_event(span, "identity cache load timeout", [&] {
    return std::vector<log::Field>{{"load_timeout", types::duration_text(load_timeout_for(cfg))},
                                   {"explicitly_configured", load_timeout_ ? "true" : "false"}};
  });
  // A hit needs neither the load timeout nor a suspension.
  if (std::optional<Identity> cached = partitions_->fresh_identity(resolver.cache_partition(), now)) {
    log_cache_hit(span, *cached, buffer_time_, now);
    return runtime_api::IdentityFuture::ready(std::move(*cached));
  }
  const types::Duration load_timeout = load_timeout_for(cfg);
  async::Sleep timeout = (*sleep_impl)->sleep(load_timeout);
  // The partition has to be read before `resolver` is moved into the Load below.
  IdentityExpiringCache cache = partitions_->partition(resolver.cache_partition(), span);
  Load load{std::move(resolver), &components,         &cfg,         *time_source,     now,
            load_timeout,        default_expiration_, buffer_time_, jitter_fraction_, span};
  return runtime_api::IdentityFuture::later(resolve_through(std::move(cache), std::move(load), std::move(timeout)));
}

// An explicit timeout wins; otherwise it is derived from the settings in `cfg` at each call, so it
// can differ between calls on one cache.
types::Duration LazyCache::load_timeout_for(const types::ConfigBag& cfg) const {
  return load_timeout_ ? *load_timeout_ : derived_load_timeout(load_timeout_settings(cfg));
}

std::expected<void, types::BoxError> LazyCache::validate_base_client_config(
    const runtime_api::RuntimeComponentsBuilder& builder, const types::ConfigBag&) const {
  return check_present(builder.time_source().has_value(), builder.sleep_impl().has_value());
}

// Repeats the check of the base configuration on the assembled components, which are what
// resolve_cached_identity reads.
std::expected<void, types::BoxError> LazyCache::validate_final_config(const runtime_api::RuntimeComponents& components,
                                                                      const types::ConfigBag&) const {
  return check_present(components.time_source().has_value(), components.sleep_impl().has_value());
}

std::expected<LazyCache, types::BoxError> LazyCache::Builder::build() const {
  // Only the seconds field is compared: 899 is refused and 900 passes.
  if (default_expiration_.seconds < 900) {
    return std::unexpected(
        types::box_error(IdentityCacheConfigError{"default_expiration must be at least 15 minutes"}));
  }
  // The buffer time goes to the partitions, which pass it to each expiring cache, and to the
  // LazyCache, which scales the jitter by it. Each build makes its own partition map.
  return LazyCache(std::make_shared<CachePartitions>(buffer_time_, max_partitions_), load_timeout_, buffer_time_,
                   jitter_fraction_ ? jitter_fraction_ : JitterFraction(default_jitter_fraction), default_expiration_);
}

}  // namespace qiz::forgix::runtime::client::identity::cache
