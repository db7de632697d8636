#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/once_cell.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-config/provider_config/load_profile.hpp"
#include "sdk/qiz-config/provider_config/region.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/behavior_version.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-runtime/env_config/source.hpp"
#include "sdk/qiz-runtime/fs_util/fs.hpp"

namespace kelvo::platform::async {
class BlockingPool;
}  // namespace kelvo::platform::async

namespace qiz::config::provider_config {

// The settings every SDK configuration consumer receives, with the profile
// files loaded once and shared. Copies share the environment, the file
// system, the time source, the sleep, the HTTP client and the loaded
// profile; changing what the profile is loaded from gives a fresh one.
class ProviderConfig {
 public:
  // The process environment, the real file system read on `pool`, the
  // system clock, the runtime's sleep and the standard profile files.
  static ProviderConfig standard(kelvo::platform::async::BlockingPool& pool);
  // The same with another environment and file system.
  ProviderConfig(forgix::types::Env env, runtime::fs_util::SharedFs fs);

  const forgix::types::Env& env() const { return env_; }
  const runtime::fs_util::Fs& fs() const { return *fs_; }
  const forgix::async::SharedTimeSource& time_source() const { return time_source_; }
  const std::optional<forgix::runtime_api::SharedHttpClient>& http_client() const { return http_client_; }
  const std::optional<forgix::runtime_api::RetryConfig>& retry_config() const { return retry_config_; }
  const std::optional<forgix::runtime_api::TimeoutConfig>& timeout_config() const { return timeout_config_; }
  const std::optional<forgix::async::SharedAsyncSleep>& sleep_impl() const { return sleep_impl_; }
  const std::optional<Region>& region() const { return region_; }
  std::optional<bool> use_fips() const { return use_fips_; }
  std::optional<bool> use_dual_stack() const { return use_dual_stack_; }
  const std::optional<std::string>& profile_name_override() const { return profile_name_override_; }
  // The SDK defaults the consumers' operations are built for; the newest when unset.
  const std::optional<forgix::runtime::client::defaults::BehaviorVersion>& behavior_version() const {
    return behavior_version_;
  }

  ProviderConfig with_env(forgix::types::Env env) const;
  ProviderConfig with_fs(runtime::fs_util::SharedFs fs) const;
  ProviderConfig with_profile_sources(std::vector<runtime::env_config::ProfileFileSource> sources) const;
  ProviderConfig with_profile_name_override(std::string name) const;
  ProviderConfig with_time_source(forgix::async::SharedTimeSource time_source) const;
  ProviderConfig with_sleep_impl(forgix::async::SharedAsyncSleep sleep) const;
  ProviderConfig with_http_client(forgix::runtime_api::SharedHttpClient client) const;
  ProviderConfig with_retry_config(forgix::runtime_api::RetryConfig config) const;
  ProviderConfig with_timeout_config(forgix::runtime_api::TimeoutConfig config) const;
  ProviderConfig with_region(std::optional<Region> region) const;
  ProviderConfig with_use_fips(bool use_fips) const;
  ProviderConfig with_use_dual_stack(bool use_dual_stack) const;
  ProviderConfig with_behavior_version(forgix::runtime::client::defaults::BehaviorVersion version) const;

  // The parsed profile files or why they gave none: loaded by the first
  // caller of this configuration or any copy, while the others wait, and
  // kept from then on. The load writes into `span`, its caller's: a load
  // another caller began writes into that caller's.
  kelvo::platform::Awaitable<std::shared_ptr<const ProfileOutcome>> try_profile(kelvo::platform::log::Span span) const;
  // The same, with a failed load as no profile (null).
  kelvo::platform::Awaitable<std::shared_ptr<const runtime::env_config::ConfigSections>> profile(
      kelvo::platform::log::Span span) const;
  // profile() once the profile files have been loaded, without waiting;
  // none before.
  std::optional<std::shared_ptr<const runtime::env_config::ConfigSections>> loaded_profile() const;

  // Fields in a fixed order; the behaviour version, the profile sources and
  // the loaded profile are left out.
  friend std::string debug_text(const ProviderConfig& config);

 private:
  using ProfileCache = kelvo::platform::async::AsyncOnceCell<std::shared_ptr<const ProfileOutcome>>;

  // This configuration with a profile cache of its own.
  ProviderConfig detached() const;

  forgix::types::Env env_;
  runtime::fs_util::SharedFs fs_;
  forgix::async::SharedTimeSource time_source_;
  std::optional<forgix::runtime_api::SharedHttpClient> http_client_;
  std::optional<forgix::runtime_api::RetryConfig> retry_config_;
  std::optional<forgix::runtime_api::TimeoutConfig> timeout_config_;
  std::optional<forgix::async::SharedAsyncSleep> sleep_impl_;
  std::optional<Region> region_;
  std::optional<bool> use_fips_;
  std::optional<bool> use_dual_stack_;
  std::optional<std::string> profile_name_override_;
  std::optional<forgix::runtime::client::defaults::BehaviorVersion> behavior_version_;
  std::vector<runtime::env_config::ProfileFileSource> profile_sources_;
  std::shared_ptr<ProfileCache> profile_cache_;
};

}  // namespace qiz::config::provider_config
