#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-telemetry/global_provider.hpp"

// Interceptors that note which features an operation used, for the user agent.
namespace qiz::sdk::yrs::config {

// The framework features this client reports, by number.
inline constexpr std::uint8_t kRetryModeStandard = 4;
inline constexpr std::uint8_t kRetryModeAdaptive = 5;
inline constexpr std::uint8_t kObservabilityOtelMetrics = 15;
// The SDK feature this client reports.
inline constexpr std::uint8_t kEndpointOverride = 6;

// The telemetry provider whose metrics are reported as OpenTelemetry's.
inline constexpr std::string_view kOtelMeterProviderName = "QizForgixObservabilityOtelProvider";

// Notes the retry mode of a set RetryConfig.
class RetryModeFeatureTrackerInterceptor final : public forgix::runtime_api::Intercept {
 public:
  std::string debug() const override { return "RetryModeFeatureTrackerInterceptor"; }
  std::string_view name() const override { return "RetryModeFeatureTrackerInterceptor"; }
  forgix::runtime_api::HookResult read_before_serialization(forgix::runtime_api::ReadInputView, const Components&,
                                                            Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadBeforeSerialization);
  }
};

// Notes a caller's endpoint URL.
class EndpointOverrideFeatureTrackerInterceptor final : public forgix::runtime_api::Intercept {
 public:
  std::string debug() const override { return "EndpointOverrideFeatureTrackerInterceptor"; }
  std::string_view name() const override { return "EndpointOverrideFeatureTrackerInterceptor"; }
  forgix::runtime_api::HookResult read_before_execution(forgix::runtime_api::ReadInputView, Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadBeforeExecution);
  }
};

// Notes OpenTelemetry metrics when the process's telemetry provider is that one.
class ObservabilityFeatureTrackerInterceptor final : public forgix::runtime_api::Intercept {
 public:
  using ProviderLookup = std::expected<std::shared_ptr<const forgix::telemetry::TelemetryProvider>,
                                       forgix::telemetry::GlobalTelemetryProviderError> (*)();

  explicit ObservabilityFeatureTrackerInterceptor(
      ProviderLookup provider = &forgix::telemetry::GlobalTelemetryProvider::get)
      : provider_(provider) {}

  std::string debug() const override { return "ObservabilityFeatureTrackerInterceptor"; }
  std::string_view name() const override { return "ObservabilityFeatureTrackerInterceptor"; }
  forgix::runtime_api::HookResult read_before_execution(forgix::runtime_api::ReadInputView, Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadBeforeExecution);
  }

 private:
  ProviderLookup provider_;
};

}  // namespace qiz::sdk::yrs::config
