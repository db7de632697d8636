/*
 * Plugs DescribeMountTargets into the generic runtime, which knows inputs, outputs and errors in
 * type-erased form. The frozen layer carries the serializer and deserializer with the auth,
 * metadata and signing entries, while the plugin supplies interceptors and retry classifiers. On
 * the way out the erased input is cast back to the operation's type and becomes a request; on the
 * way back the response becomes an erased output or an erased operation error. Neither the
 * adapters nor the plugin hold state, so one instance can serve many calls.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/operation_plugin.hpp"

#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime/client/stalled_stream_protection/stalled_stream_protection_interceptor.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/auth_scheme_resolver.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/interceptors.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/request_serializer.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/response_deserializer.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/retry_classifiers.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

namespace {

namespace runtime_api = forgix::runtime_api;

class DescribeMountTargetsRequestSerializer final : public runtime_api::SerializeRequest {
 public:
  std::string debug() const override { return "DescribeMountTargetsRequestSerializer"; }
  std::expected<runtime_api::HttpRequest, forgix::types::BoxError> serialize_input(
      runtime_api::Input input, forgix::types::ConfigBag&) const override {
    // The pointer refers into `input`, so it may be used no longer than this call;
    // serialize_request builds its own request from it.
    const auto* own = input.downcast<DescribeMountTargetsInput>();
    // A different input type means the layer was paired with the wrong operation. That is a
    // programming error, so it ends here and is not reported as a failed call.
    if (!own) forgix::types::fatal("correct type");
    return serialize_request(*own);
  }
};

class DescribeMountTargetsResponseDeserializer final : public runtime_api::DeserializeResponse {
 public:
  std::string debug() const override { return "DescribeMountTargetsResponseDeserializer"; }
  runtime_api::DeserializeResult deserialize_nonstreaming(const runtime_api::HttpResponse& response,
                                                          const kelvo::platform::log::Span& span) const override {
    auto read = deserialize_response(response, span);
    if (!read) {
      // The concrete error is erased but stays a DescribeMountTargetsError inside the Operation
      // kind. The retry classifiers depend on both facts: they look for that kind and downcast to
      // that type to read the error code.
      return std::unexpected(runtime_api::OrchestratorError::operation(runtime_api::Error::erase(std::move(read.error()))));
    }
    return runtime_api::Output::erase(std::move(*read));
  }
};

}  // namespace

forgix::types::FrozenLayer operation_layer() {
  forgix::types::Layer layer(kOperationName.data());
  layer.store_put(runtime_api::SharedRequestSerializer::make<DescribeMountTargetsRequestSerializer>());
  layer.store_put(runtime_api::SharedResponseDeserializer::make<DescribeMountTargetsResponseDeserializer>());
  // The operation name is the sole auth parameter, so scheme resolution gets nothing from the
  // individual request.
  layer.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(AuthParams{std::string(kOperationName)}));
  layer.store_put(runtime_api::Metadata{std::string(kOperationName), std::string(kServiceName)});
  layer.store_put(qiz::runtime::auth::zentag::ZentagOperationSigningConfig{});
  return std::move(layer).freeze();
}

// The builder passed in is ignored: what this operation contributes does not depend on what other
// plugins have set up. Each call returns a fresh builder.
std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> DescribeMountTargetsPlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  using runtime_api::SharedInterceptor;
  using runtime_api::SharedRetryClassifier;
  auto components = std::make_shared<runtime_api::RuntimeComponentsBuilder>(kOperationName);
  components->with_interceptor(
      SharedInterceptor::permanent(std::make_shared<const DescribeMountTargetsTelemetryInputCaptureInterceptor>()));
  components->with_interceptor(SharedInterceptor::permanent(
      std::make_shared<const forgix::runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor>()));
  components->with_interceptor(
      SharedInterceptor::permanent(std::make_shared<const DescribeMountTargetsEndpointParamsInterceptor>()));
  components->with_retry_classifier(SharedRetryClassifier::make<TransientErrorClassifier>());
  // This classifier answers "no action" for every attempt, so the verdicts come from the other
  // three.
  components->with_retry_classifier(SharedRetryClassifier::make<ModeledAsRetryableClassifier>());
  components->with_retry_classifier(SharedRetryClassifier::make<QizErrorCodeClassifier>());
  components->with_retry_classifier(SharedRetryClassifier::make<ServiceClockSkewClassifier>());
  return components;
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
