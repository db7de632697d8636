/*
 * Turns a ConnectorBuilder into a ready SharedHttpConnector. build_connector picks the TLS client,
 * narrows the cipher suites, resolves the proxy settings, and then joins the pooled client and an
 * Adapter. One TCP connector serves plain connections directly and https ones through
 * connect_service. A failure to get a TLS client is returned before the pool is built.
 */
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/http/client.hpp"
#include "platform/http/proxy_matcher.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "sdk/qiz-forgix-http-client/adapter.hpp"
#include "sdk/qiz-forgix-http-client/connect_service.hpp"
#include "sdk/qiz-forgix-http-client/deferred_tls.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace http = kelvo::platform::http;

// The suites the SDK offers, in its order.
constexpr std::array<std::string_view, 7> kSdkSuites = {
    "TLS13_AES_256_GCM_SHA384",
    "TLS13_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

http::EnvLookup lookup_in(const types::Env& env) {
  // `env` is captured by value, so the lookup does not depend on the config it came from staying
  // alive. A name that env.get gives no value for reads as unset.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
}

// A matcher for `config`; Disabled intercepts nothing.
http::ProxyMatcher matcher_for(const ProxyConfig& config, const kelvo::platform::log::Span& span) {
  if (const auto* from_env = std::get_if<ProxyConfig::FromEnvironment>(&config.source)) {
    return http::ProxyMatcher::from_environment(lookup_in(from_env->env), span);
  }
  const auto* proxy = std::get_if<ProxyConfig::Proxy>(&config.source);
  if (!proxy) return http::ProxyMatcher();
  // Credentials travel inside the proxy URL, because the slots below take one text per proxy.
  const std::string uri = proxy->credentials ? http::proxy_url_with_credentials(proxy->uri, proxy->credentials->user,
                                                                                proxy->credentials->password)
                                             : proxy->uri;
  // Exactly one proxy slot is filled: Scope::Https sets slots.https and leaves slots.http and
  // slots.all at their defaults.
  http::ProxySlots slots;
  (proxy->scope == ProxyConfig::Proxy::Scope::Http    ? slots.http
   : proxy->scope == ProxyConfig::Proxy::Scope::Https ? slots.https
                                                      : slots.all) = uri;
  slots.no_proxy = proxy->no_proxy.value_or("");
  return http::ProxyMatcher::from_slots(slots, span);
}

// The program's TLS client over the builder's trust, made at the first
// handshake, or the one the builder was given.
kelvo::platform::Result<std::shared_ptr<http::TlsConnector>> tls_client_for(const ConnectorBuilder& builder) {
  // A client given by the builder wins, and builder.trust is then not checked at all.
  if (builder.tls) return builder.tls;
  // Checked now because the deferred client is not made until the first handshake; without this,
  // trust settings that cannot be met would surface in a request instead of failing the build.
  if (auto checked = check_trust(builder.trust); !checked) return std::unexpected(std::move(checked.error()));
  return deferred_tls_client(builder.trust, builder.blocking_pool);
}

}  // namespace

http::CryptoProvider default_crypto_provider() { return kelvo::platform::tls::default_provider()->algorithms(); }

http::TlsClientConfig sdk_tls_config(const http::CryptoProvider& provider) {
  http::TlsClientConfig config{provider, {http::TlsVersion::Tls12, http::TlsVersion::Tls13}, {"h2", "http/1.1"}};
  // config.provider is a copy, so clearing its suites leaves `provider` intact for the lookup
  // below, and the copy's key-exchange groups stay as they were.
  config.provider.cipher_suites.clear();
  // Walking the SDK's list rather than the provider's makes the SDK's order win. A provider
  // listing TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 before TLS13_AES_128_GCM_SHA256 still
  // yields the TLS13 suite first, and a suite outside the seven is dropped.
  for (const auto suite : kSdkSuites) {
    if (std::ranges::find(provider.cipher_suites, suite) != provider.cipher_suites.end()) {
      config.provider.cipher_suites.emplace_back(suite);
    }
  }
  return config;
}

std::expected<runtime_api::SharedHttpConnector, types::BoxError> build_connector(
    const ConnectorBuilder& builder, const kelvo::platform::log::Span& span) {
  // builder.clock is dereferenced here and again below, so it must not be null.
  const auto tcp = http::tcp_connector(*builder.clock);
  auto tls = tls_client_for(builder);
  if (!tls) return std::unexpected(types::box_error(tls.error()));
  const auto https = connect_service(tcp, std::move(*tls), sdk_tls_config(default_crypto_provider()));
  http::ClientSettings settings;
  // Its reads are bounded by the read timeout until the head and by the
  // SDK's stalled-stream protection after it, not by the pool.
  settings.read_timeout = http::kNoReadTimeout;
  settings.follow_redirects = false;  // the SDK sees every response as it came
  if (builder.settings.connect_timeout) {
    settings.connect_timeout = builder.settings.connect_timeout->saturating_nanoseconds();
  }
  // One matcher serves connections and headers: reading the settings twice
  // would warn twice about one that is dropped.
  const auto matcher =
      builder.proxy ? std::make_shared<const http::ProxyMatcher>(matcher_for(*builder.proxy, span)) : nullptr;
  // A Disabled config still gives the Adapter a matcher, but the pool's proxy setting keeps its
  // default. With no proxy config at all, the Adapter's matcher is null.
  if (builder.proxy && !std::holds_alternative<ProxyConfig::Disabled>(builder.proxy->source)) {
    settings.proxy = matcher;
  }
  if (builder.pool_idle_timeout) settings.pool_idle_timeout = builder.pool_idle_timeout->saturating_nanoseconds();
  settings.max_idle_per_origin = builder.max_idle_per_host;
  // The read timeout goes to the Adapter alone, which races it against the whole exchange using
  // `sleep`.
  return runtime_api::SharedHttpConnector::make<Adapter>(Adapter::Parts{
      .client = std::make_shared<http::Client>(*builder.clock, settings, http::Connectors(tcp, https)),
      .proxy_matcher = matcher,
      .connect_timeout = builder.settings.connect_timeout,
      .read_timeout = builder.settings.read_timeout,
      .sleep = builder.sleep.value_or(async::SharedAsyncSleep::make<async::RuntimeSleep>(*builder.clock)),
      .time_source = builder.time_source,
  });
}

}  // namespace qiz::forgix::http_client
