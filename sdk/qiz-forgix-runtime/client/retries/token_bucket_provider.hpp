#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"
#include "sdk/qiz-forgix-types/layer.hpp"

namespace qiz::forgix::runtime::client::retries {

// Puts the bucket of the operation's retry partition into the bag before the
// retry loop. The client's own partition's bucket is kept here once found,
// in the layer that carries it, so that most operations neither take the
// process-wide map's lock nor build a layer.
class TokenBucketProvider final : public runtime_api::Intercept {
 public:
  explicit TokenBucketProvider(RetryPartition default_partition) : default_partition_(std::move(default_partition)) {}

  // Intercept
  std::string debug() const override;
  std::string_view name() const override { return "TokenBucketProvider"; }
  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut, const Components& components,
                                                   Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop);
  }

 private:
  const types::FrozenLayer& default_bucket_layer(const Bag& cfg) const;

  RetryPartition default_partition_;
  // Filled once, under the mutex; read without it once `filled_` is set.
  mutable std::mutex fill_mutex_;
  mutable std::atomic<bool> filled_{false};
  // The layer carrying the client's own partition's bucket.
  mutable std::optional<types::FrozenLayer> token_bucket_layer_;
};

}  // namespace qiz::forgix::runtime::client::retries
