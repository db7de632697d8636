/*
 * Hands out HTTP connectors from a cache keyed by the pair of connect and read timeouts, building
 * one when a pair is first asked for. The constructor settles the proxy choice once in `base_`;
 * the configuration check and later builds work on copies of it, so neither changes what the next
 * build starts from. The check has to come before the first connector is requested, because a
 * build that fails there is fatal instead of returning an error.
 */
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::http_client {

namespace {

constexpr std::string_view kClientLogTarget = "qiz_forgix_http_client::client";

// Empty when the clock went backwards. The nanosecond difference is signed, so it can borrow from
// the seconds: 1.9 s to 2.1 s gives 1 s minus 800 ms, 200 ms.
std::optional<std::chrono::nanoseconds> elapsed(const types::SystemTime& start, const types::SystemTime& end) {
  if (end < start) return std::nullopt;
  return std::chrono::seconds(end.seconds - start.seconds) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(end.nanos) - start.nanos);
}

}  // namespace

DefaultHttpClient::DefaultHttpClient(unsigned behavior_version, ConnectorBuilder base) : base_(std::move(base)) {
  if (behavior_version >= kProxyFromEnvironmentSince) {
    // With version 3 or 4 a proxy already set in the base is kept and the environment fills only a
    // gap; with 2 or lower the base's proxy is replaced.
    if (!base_.proxy) base_.proxy = ProxyConfig{ProxyConfig::FromEnvironment{}};
  } else {
    base_.proxy = ProxyConfig{ProxyConfig::Disabled{}};
  }
  kelvo::platform::log::trace(kClientLogTarget, "creating a new default HTTP client");
}

std::string DefaultHttpClient::debug() const {
  return "DefaultHttpClient { connector_cache: RwLock { .. }, client_builder: ConnectorBuilder { .. } }";
}

runtime_api::ValidationResult DefaultHttpClient::validate_base_client_config(
    const runtime_api::RuntimeComponentsBuilder&, const types::ConfigBag& cfg) const {
  ConnectorBuilder builder = base_;
  builder.sleep.reset();
  auto built = build_connector(builder, runtime_api::call_span(cfg));
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

runtime_api::SharedHttpConnector DefaultHttpClient::http_connector(const runtime_api::HttpConnectorSettings& settings,
                                                                   const runtime_api::RuntimeComponents& components,
                                                                   const kelvo::platform::log::Span& span) const {
  // An unset timeout is a key value of its own, so (none, 1 s) and (1 s, 1 s) get separate
  // connectors.
  const auto key = std::pair(settings.connect_timeout, settings.read_timeout);
  {
    std::shared_lock read(cache_->lock);
    if (auto found = cache_->connectors.find(key); found != cache_->connectors.end()) return found->second;
  }
  // Held through the build, so a pair is built once; callers of other pairs wait meanwhile too.
  std::unique_lock write(cache_->lock);
  // Another caller may have built it between the two locks.
  if (auto found = cache_->connectors.find(key); found != cache_->connectors.end()) return found->second;
  const auto time_source = components.time_source();
  const auto start = time_source ? std::optional((*time_source)->now()) : std::nullopt;
  ConnectorBuilder builder = base_;
  builder.settings = settings;
  // The components' sleep replaces the base's only when there is one.
  if (auto sleep = components.sleep_impl()) builder.sleep = *sleep;
  auto built = build_connector(builder, span);
  // Only the base's trust settings can fail a build, and the client's
  // configuration check built from them already.
  if (!built) types::fatal("the HTTP client's trust settings were checked when it was configured");
  auto connector = std::move(*built);
  if (start) {
    // Without a time source, or when the clock went back, the connector is still cached and just
    // the log line is left out.
    if (auto took = elapsed(*start, (*time_source)->now())) {
      kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kClientLogTarget, {},
                                   "new connector created in {}", kelvo::platform::duration_text(*took));
    }
  }
  cache_->connectors.insert_or_assign(key, connector);
  const auto inserted = cache_->connectors.find(key);
  if (inserted == cache_->connectors.end()) types::fatal("cache populated above");
  return inserted->second;
}

}  // namespace qiz::forgix::http_client
