#include "sdk/qiz-sdk-yrs/config/service_runtime_plugin.hpp"

#include "sdk/qiz-forgix-runtime/client/http/connection_poisoning/connection_poisoning_interceptor.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/http_status_code_classifier.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/auth/zentag/signer.hpp"
#include "sdk/qiz-runtime/invocation_id/interceptor.hpp"
#include "sdk/qiz-runtime/recursion_detection/interceptor.hpp"
#include "sdk/qiz-runtime/request_info/interceptor.hpp"
#include "sdk/qiz-runtime/service_clock_skew/interceptor.hpp"
#include "sdk/qiz-runtime/user_agent/interceptor/user_agent_interceptor.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/default_resolver.hpp"
#include "sdk/qiz-sdk-yrs/config/feature_trackers.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/auth_scheme_resolver.hpp"

namespace qiz::sdk::yrs::config {

namespace {

namespace runtime_api = forgix::runtime_api;
namespace runtime = forgix::runtime::client;

// Every endpoint fails with the text of the partition table's failed load.
class UnloadedPartitionsResolver final : public runtime_api::EndpointResolver {
 public:
  explicit UnloadedPartitionsResolver(std::string text) : text_(std::move(text)) {}
  std::string debug() const override { return "UnloadedPartitionsResolver"; }
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams&, const kelvo::platform::log::Span&) const override {
    // A new error is made from the stored text for each call, and the result is ready at once
    // because there is nothing to wait for.
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(
        std::unexpected(forgix::types::text_error(text_)));
  }

 private:
  std::string text_;
};

runtime_api::SharedEndpointResolver endpoint_resolver() {
  auto resolver = endpoint::DefaultResolver::create();
  // The failure is kept as plain text so that the constructor still succeeds; the error then
  // surfaces at the first endpoint resolution and at each one after it.
  if (!resolver) return runtime_api::SharedEndpointResolver::make<UnloadedPartitionsResolver>(resolver.error().to_string());
  return runtime_api::SharedEndpointResolver::make<endpoint::DowncastParams>(std::move(*resolver));
}

forgix::types::FrozenLayer service_layer() {
  forgix::types::Layer layer("CorvaneAPIService_v20150201");
  layer.store_put(runtime::orchestrator::auth::AuthSchemeAndEndpointOrchestrationV2{});
  return std::move(layer).freeze();
}

}  // namespace

ServiceRuntimePlugin::ServiceRuntimePlugin() : config_(service_layer()) {
  using runtime_api::SharedInterceptor;
  auto components = std::make_shared<runtime_api::RuntimeComponentsBuilder>("ServiceRuntimePlugin");
  const runtime_api::AuthSchemeId zentag{std::string(qiz::runtime::auth::zentag::kZentagSchemeId)};
  // The second argument is an empty override map, so options_for finds no entry for any operation
  // name and returns the one-item default list holding zentag.
  components->with_auth_scheme_option_resolver(
      runtime_api::SharedAuthSchemeOptionResolver::make<describe_mount_targets::DefaultAuthSchemeResolver>(
          describe_mount_targets::DefaultAuthSchemeResolver::Options{{zentag, std::nullopt}},
          std::map<std::string, describe_mount_targets::DefaultAuthSchemeResolver::Options, std::less<>>{}));
  components->with_endpoint_resolver(endpoint_resolver());
  components->with_interceptor(SharedInterceptor::permanent(
      std::make_shared<const runtime::http::connection_poisoning::ConnectionPoisoningInterceptor>()));
  // The classifier is given exactly these four server errors; 501, for one, is not in the list.
  components->with_retry_classifier(runtime_api::SharedRetryClassifier::make<runtime::retries::HttpStatusCodeClassifier>(
      std::vector<std::uint16_t>{500, 502, 503, 504}));
  components->with_interceptor(
      SharedInterceptor::permanent(std::make_shared<const RetryModeFeatureTrackerInterceptor>()));
  components->with_interceptor(SharedInterceptor::make<qiz::runtime::service_clock_skew::ServiceClockSkewInterceptor>());
  components->with_interceptor(SharedInterceptor::make<qiz::runtime::request_info::RequestInfoInterceptor>());
  components->with_interceptor(SharedInterceptor::make<qiz::runtime::user_agent::interceptor::UserAgentInterceptor>());
  components->with_interceptor(SharedInterceptor::make<qiz::runtime::invocation_id::InvocationIdInterceptor>());
  components->with_interceptor(SharedInterceptor::permanent(
      std::make_shared<const qiz::runtime::recursion_detection::RecursionDetectionInterceptor>()));
  // This registers the scheme's implementation; the option resolver above deals in scheme ids
  // alone.
  components->with_auth_scheme(runtime_api::SharedAuthScheme::make<qiz::runtime::auth::zentag::ZentagAuthScheme>());
  components->with_interceptor(
      SharedInterceptor::permanent(std::make_shared<const EndpointOverrideFeatureTrackerInterceptor>()));
  components->with_interceptor(
      SharedInterceptor::permanent(std::make_shared<const ObservabilityFeatureTrackerInterceptor>()));
  // Assigned last, once everything is registered: from here on the builder is reached through a
  // pointer to const, because runtime_components shares this one object with its callers.
  components_ = std::move(components);
}

std::string ServiceRuntimePlugin::debug() const {
  // The constructor has set components_, so it is dereferenced without a check.
  return "ServiceRuntimePlugin { config: " + debug_text(config_) + ", runtime_components: " + debug_text(*components_) +
         " }";
}

}  // namespace qiz::sdk::yrs::config
