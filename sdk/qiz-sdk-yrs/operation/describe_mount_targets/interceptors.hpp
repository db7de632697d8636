#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/params.hpp"

// The operation's interceptors: its endpoint parameters and the input
// members telemetry asks for.
namespace qiz::sdk::yrs::describe_mount_targets {

// The input members telemetry asks for, by member name, in either list.
struct TelemetryCaptureSettings {
  std::vector<std::shared_ptr<const std::string>> first;
  std::vector<std::shared_ptr<const std::string>> second;
  friend std::string debug_text(const TelemetryCaptureSettings&) { return "TelemetryCaptureSettings"; }
};

// The members captured, by name.
struct CapturedTelemetryAttributes {
  std::map<std::string, std::string> attributes;
  friend std::string debug_text(const CapturedTelemetryAttributes& captured) {
    return "CapturedTelemetryAttributes(" + std::to_string(captured.attributes.size()) + ")";
  }
};

// The endpoint parameters from the client's region and flags; a region that
// is not a host name never reaches a URL.
class DescribeMountTargetsEndpointParamsInterceptor final : public forgix::runtime_api::Intercept {
 public:
  std::string debug() const override { return "DescribeMountTargetsEndpointParamsInterceptor"; }
  std::string_view name() const override { return "DescribeMountTargetsEndpointParamsInterceptor"; }
  forgix::runtime_api::HookResult read_before_execution(forgix::runtime_api::ReadInputView context,
                                                        Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadBeforeExecution);
  }
};

class DescribeMountTargetsTelemetryInputCaptureInterceptor final : public forgix::runtime_api::Intercept {
 public:
  std::string debug() const override { return "DescribeMountTargetsTelemetryInputCaptureInterceptor"; }
  std::string_view name() const override { return "DescribeMountTargetsTelemetryInputCaptureInterceptor"; }
  forgix::runtime_api::HookResult read_before_execution(forgix::runtime_api::ReadInputView context,
                                                        Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadBeforeExecution);
  }
};

}  // namespace qiz::sdk::yrs::describe_mount_targets
