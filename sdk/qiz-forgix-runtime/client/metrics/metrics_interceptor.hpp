#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime::client::metrics {

// One operation's timestamps, in its interceptor-state layer.
struct MeasurementsContainer {
  types::SystemTime call_start;
  std::uint32_t attempts = 0;
  types::SystemTime attempt_start;
  std::optional<runtime_api::client::http::telemetry::CaptureHttpAttemptTelemetry> attempt_capture;

  friend std::string debug_text(const MeasurementsContainer& container);
};

// Times the call and its attempts and records the durations when they end.
class MetricsInterceptor final : public runtime_api::Intercept {
 public:
  explicit MetricsInterceptor(async::SharedTimeSource time_source) : time_source_(std::move(time_source)) {}

  // runtime_api::Intercept
  std::string debug() const override { return "MetricsInterceptor"; }
  std::string_view name() const override { return "MetricsInterceptor"; }
  runtime_api::HookResult read_before_execution(runtime_api::ReadInputView view, Bag& cfg) const override;
  runtime_api::HookResult read_before_attempt(runtime_api::ReadRequestView view, const Components&,
                                              Bag& cfg) const override;
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut view, const Components&,
                                                 Bag& cfg) const override;
  runtime_api::HookResult read_before_transmit(runtime_api::ReadRequestView view, const Components&,
                                               Bag& cfg) const override;
  runtime_api::HookResult read_after_attempt(runtime_api::ReadCompletionView view, const Components&,
                                             Bag& cfg) const override;
  runtime_api::HookResult read_after_execution(runtime_api::ReadCompletionView view, const Components&,
                                               Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    using runtime_api::Hook;
    using runtime_api::hook_bit;
    return hook_bit(Hook::ReadBeforeExecution) | hook_bit(Hook::ReadBeforeAttempt) |
           hook_bit(Hook::ModifyBeforeTransmit) | hook_bit(Hook::ReadBeforeTransmit) |
           hook_bit(Hook::ReadAfterAttempt) | hook_bit(Hook::ReadAfterExecution);
  }

 private:
  async::SharedTimeSource time_source_;
};

}  // namespace qiz::forgix::runtime::client::metrics
