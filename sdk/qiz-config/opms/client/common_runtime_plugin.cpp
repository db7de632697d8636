#include "sdk/qiz-config/opms/client/common_runtime_plugin.hpp"

#include "sdk/qiz-forgix-runtime-api/auth_scheme_option_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/standard.hpp"
#include "sdk/qiz-runtime/user_agent/interceptor/user_agent_interceptor.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::config::opms::client {

namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// The version of this package, as the user agent reports it.
constexpr std::string_view kPackageVersion = "1.13.0";

// The resolvers of this client take no parameters.
struct NoParams {
  friend std::string debug_text(const NoParams&) { return "()"; }
};

types::FrozenLayer common_layer(const OpmsCommonSettings& settings) {
  types::Layer layer("OpmsCommonRuntimePlugin");
  layer.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(NoParams{}));
  layer.store_put(runtime_api::EndpointResolverParams::erase(NoParams{}));
  layer.store_put(runtime_api::SensitiveOutput{});
  runtime_api::RetryConfig retry;
  retry.mode = runtime_api::RetryMode::Standard;
  retry.max_attempts = settings.max_attempts;
  retry.initial_backoff = types::Duration::from_secs(1);
  retry.max_backoff = types::Duration::from_secs(20);
  retry.reconnect_mode = runtime_api::ReconnectMode::ReconnectOnTransientError;
  retry.use_static_exponential_base = false;
  layer.store_put(retry);
  layer.store_put(settings.timeouts);
  layer.store_put(qiz::runtime::user_agent::QizUserAgent::new_from_environment(
      types::Env::real(), qiz::runtime::user_agent::ApiMetadata{"opms", std::string(kPackageVersion)}));
  return std::move(layer).freeze();
}

}  // namespace

OpmsCommonRuntimePlugin::OpmsCommonRuntimePlugin(OpmsCommonSettings settings) : config_(common_layer(settings)) {
  auto components = std::make_shared<runtime_api::RuntimeComponentsBuilder>("OpmsCommonRuntimePlugin");
  if (const auto& client = settings.config.http_client()) components->with_http_client(*client);
  components->with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<OpmsEndpointResolver>(
      std::move(settings.endpoint_source), settings.mode_override));
  components->with_interceptor(
      runtime_api::SharedInterceptor::make<qiz::runtime::user_agent::interceptor::UserAgentInterceptor>());
  components->with_retry_classifier(std::move(settings.retry_classifier));
  components->with_retry_strategy(settings.retry_strategy
                                      ? std::move(*settings.retry_strategy)
                                      : runtime_api::SharedRetryStrategy::make<
                                            qiz::forgix::runtime::client::retries::strategy::StandardRetryStrategy>());
  components->with_time_source(settings.config.time_source());
  if (const auto& sleep = settings.config.sleep_impl()) components->with_sleep_impl(*sleep);
  components_ = std::move(components);
}

std::string OpmsCommonRuntimePlugin::debug() const {
  return "OpmsCommonRuntimePlugin { config: " + debug_text(config_) + ", components: " + debug_text(*components_) +
         " }";
}

std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> OpmsCommonRuntimePlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  return components_;
}

}  // namespace qiz::config::opms::client
