#include "sdk/qiz-config/provider_config/provider_config.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"
#include "sdk/qiz-runtime/fs_util/real_fs.hpp"

namespace qiz::config::provider_config {

namespace log = kelvo::platform::log;
using kelvo::platform::Awaitable;
using runtime::env_config::ConfigSections;

ProviderConfig ProviderConfig::standard(kelvo::platform::async::BlockingPool& pool) {
  return ProviderConfig(forgix::types::Env::real(), std::make_shared<const runtime::fs_util::RealFs>(pool));
}

ProviderConfig::ProviderConfig(forgix::types::Env env, runtime::fs_util::SharedFs fs)
    : env_(std::move(env)),
      fs_(std::move(fs)),
      time_source_(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>()),
      sleep_impl_(forgix::async::SharedAsyncSleep::make<forgix::async::RuntimeSleep>()),
      profile_sources_(runtime::env_config::default_profile_sources()),
      profile_cache_(std::make_shared<ProfileCache>()) {}

ProviderConfig ProviderConfig::detached() const {
  ProviderConfig copy = *this;
  copy.profile_cache_ = std::make_shared<ProfileCache>();
  return copy;
}

ProviderConfig ProviderConfig::with_env(forgix::types::Env env) const {
  ProviderConfig copy = detached();
  copy.env_ = std::move(env);
  return copy;
}

ProviderConfig ProviderConfig::with_fs(runtime::fs_util::SharedFs fs) const {
  ProviderConfig copy = detached();
  copy.fs_ = std::move(fs);
  return copy;
}

ProviderConfig ProviderConfig::with_profile_sources(std::vector<runtime::env_config::ProfileFileSource> sources) const {
  ProviderConfig copy = detached();
  copy.profile_sources_ = std::move(sources);
  return copy;
}

ProviderConfig ProviderConfig::with_profile_name_override(std::string name) const {
  ProviderConfig copy = detached();
  copy.profile_name_override_ = std::move(name);
  return copy;
}

ProviderConfig ProviderConfig::with_time_source(forgix::async::SharedTimeSource time_source) const {
  ProviderConfig copy = *this;
  copy.time_source_ = std::move(time_source);
  return copy;
}

ProviderConfig ProviderConfig::with_sleep_impl(forgix::async::SharedAsyncSleep sleep) const {
  ProviderConfig copy = *this;
  copy.sleep_impl_ = std::move(sleep);
  return copy;
}

ProviderConfig ProviderConfig::with_http_client(forgix::runtime_api::SharedHttpClient client) const {
  ProviderConfig copy = *this;
  copy.http_client_ = std::move(client);
  return copy;
}

ProviderConfig ProviderConfig::with_retry_config(forgix::runtime_api::RetryConfig config) const {
  ProviderConfig copy = *this;
  copy.retry_config_ = std::move(config);
  return copy;
}

ProviderConfig ProviderConfig::with_timeout_config(forgix::runtime_api::TimeoutConfig config) const {
  ProviderConfig copy = *this;
  copy.timeout_config_ = std::move(config);
  return copy;
}

ProviderConfig ProviderConfig::with_region(std::optional<Region> region) const {
  ProviderConfig copy = *this;
  copy.region_ = std::move(region);
  return copy;
}

ProviderConfig ProviderConfig::with_use_fips(bool use_fips) const {
  ProviderConfig copy = *this;
  copy.use_fips_ = use_fips;
  return copy;
}

ProviderConfig ProviderConfig::with_behavior_version(forgix::runtime::client::defaults::BehaviorVersion version) const {
  ProviderConfig copy = *this;
  copy.behavior_version_ = version;
  return copy;
}

ProviderConfig ProviderConfig::with_use_dual_stack(bool use_dual_stack) const {
  ProviderConfig copy = *this;
  copy.use_dual_stack_ = use_dual_stack;
  return copy;
}

Awaitable<std::shared_ptr<const ProfileOutcome>> ProviderConfig::try_profile(log::Span span) const {
  // Once loaded, the profile is answered without making the loader, whose
  // captures copy the profile sources.
  if (const auto* loaded = profile_cache_->peek()) co_return *loaded;
  // The frame holds its own references: a copy of this configuration may go first.
  auto cache = profile_cache_;
  auto load = [env = env_, fs = fs_, sources = profile_sources_, name = profile_name_override_,
               span = std::move(span)]() -> Awaitable<std::shared_ptr<const ProfileOutcome>> {
    auto outcome = std::make_shared<const ProfileOutcome>(co_await load_profile(*fs, env, sources, name, span));
    if (!outcome->has_value()) {
      log::log_in(span, log::Level::Warn, "qiz_config::provider_config",
                  {{"err", forgix::types::display_error_context(*forgix::types::box_error(outcome->error()))}},
                  "failed to parse profile");
    }
    co_return outcome;
  };
  co_return co_await cache->get_or_init(std::move(load));
}

namespace {

// A failed load as no profile (null).
std::shared_ptr<const ConfigSections> sections_of(const std::shared_ptr<const ProfileOutcome>& outcome) {
  if (!outcome->has_value()) return nullptr;
  return std::shared_ptr<const ConfigSections>(outcome, &**outcome);
}

}  // namespace

Awaitable<std::shared_ptr<const ConfigSections>> ProviderConfig::profile(log::Span span) const {
  const auto outcome = co_await try_profile(std::move(span));
  co_return sections_of(outcome);
}

std::optional<std::shared_ptr<const ConfigSections>> ProviderConfig::loaded_profile() const {
  const auto* loaded = profile_cache_->peek();
  if (!loaded) return std::nullopt;
  return sections_of(*loaded);
}

std::string debug_text(const ProviderConfig& config) {
  using forgix::types::debug_string;
  return fmt::format(
      "ProviderConfig {{ env: Env, fs: {}, time_source: {}, http_client: {}, retry_config: {}, timeout_config: {}, "
      "sleep_impl: {}, region: {}, use_fips: {}, use_dual_stack: {}, profile_name_override: {} }}",
      config.fs_->debug(), debug_string(config.time_source_), debug_string(config.http_client_),
      debug_string(config.retry_config_), debug_string(config.timeout_config_), debug_string(config.sleep_impl_), debug_string(config.region_),
      debug_string(config.use_fips_), debug_string(config.use_dual_stack_),
      config.profile_name_override_ ? "Some(" + forgix::types::quoted_text(*config.profile_name_override_) + ")"
                                    : std::string("None"));
}

}  // namespace qiz::config::provider_config
