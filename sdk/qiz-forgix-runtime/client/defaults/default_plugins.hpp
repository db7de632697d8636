#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/behavior_version.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"

namespace kelvo::platform::async {
class BlockingPool;
}  // namespace kelvo::platform::async

namespace qiz::forgix::runtime::client::defaults {

// What default_plugins is given.
class DefaultPluginParams {
 public:
  // Required; a static name (a literal) is kept as it is.
  DefaultPluginParams& with_retry_partition_name(const char* static_name) {
    retry_partition_.emplace(static_name);
    return *this;
  }
  DefaultPluginParams& with_retry_partition_name(std::string owned_name) {
    retry_partition_.emplace(std::move(owned_name));
    return *this;
  }
  DefaultPluginParams& with_is_service_client(bool is_service_client) {
    is_service_client_ = is_service_client;
    return *this;
  }
  DefaultPluginParams& with_behavior_version(BehaviorVersion version) {
    behavior_version_ = version;
    return *this;
  }
  // Where the default HTTP client reads the host's roots; in place, at its
  // first TLS handshake, without one.
  DefaultPluginParams& with_blocking_pool(kelvo::platform::async::BlockingPool& pool) {
    blocking_pool_ = &pool;
    return *this;
  }

  const std::optional<retries::RetryPartition>& retry_partition() const { return retry_partition_; }
  bool is_service_client() const { return is_service_client_; }
  // The latest version when none was given.
  BehaviorVersion behavior_version() const { return behavior_version_.value_or(kLatestBehaviorVersion); }
  kelvo::platform::async::BlockingPool* blocking_pool() const { return blocking_pool_; }

 private:
  std::optional<retries::RetryPartition> retry_partition_;
  bool is_service_client_ = false;
  std::optional<BehaviorVersion> behavior_version_;
  kelvo::platform::async::BlockingPool* blocking_pool_ = nullptr;
};

// The eight plugins every client starts from, in order: HTTP client, identity
// cache, retry settings, sleep, time source, timeouts, content-length
// enforcement, stalled-stream protection. Stops the program when the params
// name no retry partition.
std::vector<runtime_api::SharedRuntimePlugin> default_plugins(DefaultPluginParams params);

}  // namespace qiz::forgix::runtime::client::defaults
