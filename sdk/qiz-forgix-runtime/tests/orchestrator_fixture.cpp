/*
 * Turns an OperationSetup into a runnable test operation and builds the request that operation
 * sends. make_operation gathers the scripted parts into one runtime plugin, lets the setup adjust
 * them, and adds the serializer, the deserializer and further plugins. On invocation
 * PathSerializer parses the input path into a GET whose body is either in memory or a stream that
 * can be read once, which decides whether a retry can resend it.
 */
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

namespace qiz::forgix::runtime::client::orchestrator::testing {

namespace {

// Gives its bytes once and cannot be produced again.
class OneShotStream final : public types::BodyStream {
 public:
  explicit OneShotStream(std::string data) : data_(std::move(data)) {}
  // Never pending, so the waker is not needed: the first poll hands over a copy and clears data_,
  // and later polls report the end.
  types::Poll<types::Frame> poll_frame(const types::Waker&) override {
    if (!data_) return types::EndOfStream{};
    auto bytes = kelvo::platform::bytes::Bytes::copy_from(*data_);
    data_.reset();
    return types::Frame{std::move(bytes)};
  }

 private:
  std::optional<std::string> data_;
};

}  // namespace

std::expected<runtime_api::HttpRequest, types::BoxError> PathSerializer::serialize_input(runtime_api::Input input,
                                                                                         types::ConfigBag&) const {
  // The input is dereferenced without a check, so it has to hold a std::string, as TestOperation's
  // input type does. A path that does not parse is returned as an error.
  auto uri = runtime_api::Uri::parse(*input.downcast<std::string>());
  if (!uri) return std::unexpected(types::box_error(std::move(uri.error())));
  runtime_api::HttpRequest request{.method = "GET", .uri = std::move(*uri), .headers = {}};
  request.body = streaming_ ? types::SdkBody::from_stream(std::make_unique<OneShotStream>("payload"))
                            : types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from("payload"));
  return request;
}

TestOperation make_operation(OperationSetup& setup) {
  // Stored back into the setup, which is why it is taken by non-const reference: the test can then
  // read the recorded requests from setup.http.
  if (!setup.http) setup.http = std::make_shared<ScriptedHttpClient>(*setup.clock, std::vector<Reply>{Reply{}});
  types::Layer config("test");
  config.store_put(runtime_api::EndpointResolverParams::erase(NoParams{}));
  config.store_put(setup.timeouts);
  runtime_api::RuntimeComponentsBuilder components("test");
  components.with_retry_strategy(runtime_api::SharedRetryStrategy(setup.strategy))
      .with_http_client(runtime_api::SharedHttpClient(std::shared_ptr<const runtime_api::HttpClient>(setup.http)))
      .with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<StaticEndpoint>("http://127.0.0.1:9"))
      .with_identity_cache(runtime_api::SharedIdentityCache::make<identity::NoCache>())
      .with_interceptor(runtime_api::SharedInterceptor::permanent(setup.interceptor))
      .with_time_source(async::SharedTimeSource::make<async::SystemTimeSource>(*setup.clock));
  if (setup.sleep) components.with_sleep_impl(async::SharedAsyncSleep::make<async::RuntimeSleep>(*setup.clock));
  // Has to run before the layer is frozen and the builder moved away below. Coming after the
  // defaults, it can also replace them, as tests do with the endpoint resolver.
  if (setup.extra) setup.extra(config, components);
  auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
  plugin->with_config(std::move(config).freeze()).with_runtime_components(std::move(components));

  OperationBuilder builder;
  builder.service_name("test-service")
      .operation_name("get")
      .no_auth()
      .runtime_plugin(runtime_api::SharedRuntimePlugin(std::move(plugin)))
      .serializer(runtime_api::SharedRequestSerializer::make<PathSerializer>(setup.streaming_request))
      .deserializer(runtime_api::SharedResponseDeserializer::make<TextDeserializer>());
  // Registered after the test plugin, in the order they are listed.
  for (auto& more : setup.more_plugins) builder.runtime_plugin(more);
  return std::move(builder).build<std::string, std::string, StatusError>();
}

}  // namespace qiz::forgix::runtime::client::orchestrator::testing
