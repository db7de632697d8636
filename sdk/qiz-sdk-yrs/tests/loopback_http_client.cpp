/*
 * Builds an HTTP connector that sends every connection to one local port, and a client plugin that
 * installs it. Plain and TLS connections share the same redirecting TCP connector, so the scheme
 * changes only what runs above it. The connector is made on first use, under a mutex, and then
 * handed out again on later calls.
 */
#include "sdk/qiz-sdk-yrs/tests/loopback_http_client.hpp"

#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-http-client/adapter.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"

namespace qiz::sdk::yrs::testing {

namespace {

namespace http = kelvo::platform::http;
namespace runtime_api = forgix::runtime_api;

// Plain TCP to the stand-in, whatever the origin.
class ToLoopback final : public http::Connector {
 public:
  explicit ToLoopback(std::uint16_t port) : port_(port) {}
  // The requested origin is ignored. The replacement is a local of the coroutine, so it stays
  // alive while connect is awaited.
  kelvo::platform::Awaitable<kelvo::platform::Result<std::unique_ptr<http::Stream>>> connect(const http::Origin&) override {
    const http::Origin loopback{"http", "127.0.0.1", port_};
    auto stream = co_await tcp_->connect(loopback);
    co_return stream;
  }

 private:
  std::uint16_t port_;
  std::shared_ptr<http::Connector> tcp_ = http::tcp_connector();
};

}  // namespace

runtime_api::SharedHttpConnector LoopbackHttpClient::http_connector(const runtime_api::HttpConnectorSettings& settings,
                                                                    const runtime_api::RuntimeComponents& components,
                                                                    const kelvo::platform::log::Span&) const {
  std::lock_guard lock(mutex_);
  // Settings and components count only in the first call; later calls get the stored connector,
  // with the timeouts, sleep and time source fixed then.
  if (connector_) return *connector_;
  const auto tcp = std::make_shared<ToLoopback>(port_);
  const auto https =
      http::https_connector(tcp, tls_, forgix::http_client::sdk_tls_config(forgix::http_client::default_crypto_provider()));
  http::ClientSettings client_settings;
  client_settings.follow_redirects = false;
  connector_ = runtime_api::SharedHttpConnector::make<forgix::http_client::Adapter>(forgix::http_client::Adapter::Parts{
      .client = std::make_shared<http::Client>(kelvo::platform::async::real_clock(), client_settings,
                                               http::Connectors(tcp, https)),
      .proxy_matcher = nullptr,
      .connect_timeout = settings.connect_timeout,
      .read_timeout = settings.read_timeout,
      .sleep = components.sleep_impl().value_or(forgix::async::SharedAsyncSleep::make<forgix::async::RuntimeSleep>()),
      .time_source =
          components.time_source().value_or(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>()),
  });
  return *connector_;
}

// The client is shared, so a test can keep its own pointer and read tls() after requests have run.
runtime_api::SharedRuntimePlugin loopback_plugin(std::shared_ptr<const LoopbackHttpClient> client) {
  runtime_api::RuntimeComponentsBuilder components("loopback");
  components.with_http_client(runtime_api::SharedHttpClient(std::move(client)));
  runtime_api::RetryConfig retry;
  retry.max_attempts = 3;
  // Equal initial and maximum backoff keep the delay from growing between attempts.
  retry.initial_backoff = forgix::types::Duration::from_millis(1);
  retry.max_backoff = forgix::types::Duration::from_millis(1);
  forgix::types::Layer layer("loopback");
  layer.store_put(retry);
  auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
  // Freezing consumes the layer, so the retry settings must be stored before this.
  plugin->with_config(std::move(layer).freeze()).with_runtime_components(std::move(components));
  return runtime_api::SharedRuntimePlugin(std::move(plugin));
}

}  // namespace qiz::sdk::yrs::testing
