#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-telemetry/global_provider.hpp"
#include "sdk/qiz-forgix-telemetry/instruments.hpp"

namespace qiz::forgix::runtime::client::metrics {

// The five instruments an operation records on, made from one meter.
struct OperationTelemetry {
  std::shared_ptr<const telemetry::Histogram> operation_duration;
  std::shared_ptr<const telemetry::Histogram> attempt_duration;
  std::shared_ptr<const telemetry::Histogram> connection_acquisition_duration;
  std::shared_ptr<const telemetry::Histogram> request_body_size;
  std::shared_ptr<const telemetry::Histogram> response_body_size;

  // From `provider`'s meter for `scope`.
  static OperationTelemetry create(const telemetry::TelemetryProvider& provider, std::string_view scope);

  friend std::string debug_text(const OperationTelemetry& telemetry);
};

}  // namespace qiz::forgix::runtime::client::metrics
