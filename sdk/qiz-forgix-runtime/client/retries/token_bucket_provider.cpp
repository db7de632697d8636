#include "sdk/qiz-forgix-runtime/client/retries/token_bucket_provider.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket_map.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::retries {

namespace {

constexpr std::string_view kTokenBucketTarget = "qiz_forgix_runtime::client::retries::token_bucket";

types::FrozenLayer layer_of(TokenBucket bucket) {
  types::Layer layer("token_bucket_partition");
  layer.store_put(std::move(bucket));
  return std::move(layer).freeze();
}

}  // namespace

std::string TokenBucketProvider::debug() const {
  const std::string bucket = filled_.load(std::memory_order_acquire)
                                 ? "OnceCell(" + debug_text(*(*token_bucket_layer_)->load<TokenBucket>()) + ")"
                                 : "OnceCell(<uninit>)";
  return fmt::format("TokenBucketProvider {{ default_partition: {}, token_bucket: {} }}",
                     debug_text(default_partition_), bucket);
}

const types::FrozenLayer& TokenBucketProvider::default_bucket_layer(const Bag& cfg) const {
  if (!filled_.load(std::memory_order_acquire)) {
    std::lock_guard lock(fill_mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      token_bucket_layer_ = layer_of(token_bucket_for(default_partition_, cfg.load<runtime_api::RetryConfig>()));
      filled_.store(true, std::memory_order_release);
    }
  }
  return *token_bucket_layer_;
}

runtime_api::HookResult TokenBucketProvider::modify_before_retry_loop(runtime_api::RequestViewMut, const Components&,
                                                                      Bag& cfg) const {
  const RetryPartition* partition = cfg.load<RetryPartition>();
  if (!partition) types::fatal("set in default config");

  types::FrozenLayer layer = [&] {
    if (const TokenBucket* own = partition->token_bucket()) return layer_of(*own);
    if (partition->name() == default_partition_.name()) return default_bucket_layer(cfg);
    return layer_of(token_bucket_for(*partition, cfg.load<runtime_api::RetryConfig>()));
  }();
  if (kelvo::platform::log::log_enabled(kelvo::platform::log::Level::Trace, kTokenBucketTarget)) {
    kelvo::platform::log::log_in(runtime_api::call_span(cfg), kelvo::platform::log::Level::Trace, kTokenBucketTarget,
                                 {}, "token bucket for {} added to config bag", debug_text(*partition));
  }
  cfg.push_shared_layer(std::move(layer));
  return {};
}

}  // namespace qiz::forgix::runtime::client::retries
