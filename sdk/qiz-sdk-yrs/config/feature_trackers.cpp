/*
 * Records the features an operation uses by appending numbered entries to the interceptor state.
 * Each hook inspects the config or the telemetry provider, appends at most one entry and returns
 * an empty result, so tracking does not itself fail the operation.
 */
#include "sdk/qiz-sdk-yrs/config/feature_trackers.hpp"

#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-runtime/user_agent/features.hpp"
#include "sdk/qiz-sdk-yrs/config/settings.hpp"

namespace qiz::sdk::yrs::config {

namespace runtime_api = forgix::runtime_api;
using qiz::runtime::user_agent::FrameworkFeature;
using qiz::runtime::user_agent::SdkFeature;

runtime_api::HookResult RetryModeFeatureTrackerInterceptor::read_before_serialization(runtime_api::ReadInputView,
                                                                                      const Components&,
                                                                                      Bag& cfg) const {
  // Without a RetryConfig nothing is noted, not even the standard mode.
  if (const auto* retry = cfg.load<runtime_api::RetryConfig>()) {
    // Any mode other than Adaptive is reported as standard, so 4 rather than 5. Appending matters
    // because the observability tracker stores the same FrameworkFeature type.
    cfg.interceptor_state().store_append(FrameworkFeature{
        retry->mode == runtime_api::RetryMode::Adaptive ? kRetryModeAdaptive : kRetryModeStandard});
  }
  return {};
}

runtime_api::HookResult EndpointOverrideFeatureTrackerInterceptor::read_before_execution(runtime_api::ReadInputView,
                                                                                         Bag& cfg) const {
  // Only the presence of the URL counts; its value is not recorded.
  if (cfg.load<EndpointUrl>()) cfg.interceptor_state().store_append(SdkFeature{kEndpointOverride});
  return {};
}

runtime_api::HookResult ObservabilityFeatureTrackerInterceptor::read_before_execution(runtime_api::ReadInputView,
                                                                                      Bag& cfg) const {
  // A provider that cannot be read only means nothing is noted.
  const auto provider = provider_();
  // The meter provider is matched by its exact name, so a provider reporting another name goes
  // unnoted.
  if (provider && (*provider)->meter_provider().name() == kOtelMeterProviderName) {
    cfg.interceptor_state().store_append(FrameworkFeature{kObservabilityOtelMetrics});
  }
  return {};
}

}  // namespace qiz::sdk::yrs::config
