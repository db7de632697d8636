#include "sdk/qiz-config/opms/client/client_builder.hpp"

#include "sdk/qiz-config/opms/client/common_runtime_plugin.hpp"
#include "sdk/qiz-config/opms/client/retry_classifier.hpp"
#include "sdk/qiz-config/opms/client/token/token_runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::config::opms::client {

namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

runtime_api::TimeoutSetting set_or(const std::optional<types::Duration>& given, std::uint64_t default_seconds) {
  return runtime_api::TimeoutSetting::set(given.value_or(types::Duration::from_secs(default_seconds)));
}

}  // namespace

ClientBuilder& ClientBuilder::endpoint(runtime_api::Uri uri) {
  endpoint_ = std::move(uri);
  return *this;
}
ClientBuilder& ClientBuilder::mode_override(EndpointMode mode) {
  mode_override_ = mode;
  return *this;
}
ClientBuilder& ClientBuilder::max_attempts(std::uint32_t attempts) {
  max_attempts_ = attempts;
  return *this;
}
ClientBuilder& ClientBuilder::token_ttl(types::Duration ttl) {
  token_ttl_ = ttl;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(types::Duration timeout) {
  connect_timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::read_timeout(types::Duration timeout) {
  read_timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::operation_timeout(types::Duration timeout) {
  operation_timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::operation_attempt_timeout(types::Duration timeout) {
  operation_attempt_timeout_ = timeout;
  return *this;
}
ClientBuilder& ClientBuilder::retry_classifier(runtime_api::SharedRetryClassifier classifier) {
  retry_classifier_ = std::move(classifier);
  return *this;
}
ClientBuilder& ClientBuilder::retry_strategy(runtime_api::SharedRetryStrategy strategy) {
  retry_strategy_ = std::move(strategy);
  return *this;
}

Client ClientBuilder::build() const {
  auto endpoint_source = std::make_shared<const EndpointSource>(
      endpoint_ ? EndpointSource{EndpointSource::Explicit{*endpoint_}} : EndpointSource{EndpointSource::Env{config_}});
  runtime_api::TimeoutConfig timeouts;
  timeouts.connect_timeout = set_or(connect_timeout_, 1);
  timeouts.read_timeout = set_or(read_timeout_, 1);
  timeouts.operation_timeout = set_or(operation_timeout_, 30);
  timeouts.operation_attempt_timeout = set_or(operation_attempt_timeout_, 10);
  runtime_api::SharedRuntimePlugin common(std::make_shared<const OpmsCommonRuntimePlugin>(OpmsCommonSettings{
      .config = config_,
      .endpoint_source = std::move(endpoint_source),
      .mode_override = mode_override_,
      .max_attempts = max_attempts_.value_or(4),
      .timeouts = std::move(timeouts),
      .retry_classifier =
          retry_classifier_.value_or(runtime_api::SharedRetryClassifier::make<OpmsResponseRetryClassifier>()),
      .retry_strategy = retry_strategy_,
  }));
  runtime_api::SharedRuntimePlugin token(
      std::make_shared<const token::TokenRuntimePlugin>(common, token_ttl_.value_or(token::kDefaultTokenTtl)));
  auto metrics = qiz::forgix::runtime::client::metrics::MetricsRuntimePluginBuilder()
                     .with_scope("qiz_config::opms_credentials")
                     .with_time_source(config_.time_source())
                     .with_service_name("opms")
                     .with_operation_name("get_credentials")
                     .build();
  if (!metrics) types::fatal("the metrics plugin has its scope");
  runtime_api::SharedRuntimePlugin metrics_plugin(
      std::make_shared<const qiz::forgix::runtime::client::metrics::MetricsRuntimePlugin>(std::move(*metrics)));
  return Client(build_get_operation({std::move(common), std::move(token), std::move(metrics_plugin)},
                                    config_.behavior_version()));
}

}  // namespace qiz::config::opms::client
