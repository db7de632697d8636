#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-telemetry/meter.hpp"

namespace qiz::forgix::telemetry {

// A shared handle to a meter provider.
class TelemetryProvider {
 public:
  explicit TelemetryProvider(std::shared_ptr<const MeterProvider> meter_provider)
      : meter_provider_(std::move(meter_provider)) {}

  const MeterProvider& meter_provider() const { return *meter_provider_; }

 private:
  std::shared_ptr<const MeterProvider> meter_provider_;
};

class GlobalTelemetryProviderError {
 public:
  explicit GlobalTelemetryProviderError(std::string_view reason) : reason_(reason) {}
  std::string_view reason() const { return reason_; }
  std::string to_string() const { return "GlobalTelemetryProviderError: " + std::string(reason_); }
  friend std::string debug_text(const GlobalTelemetryProviderError& error);

 private:
  std::string_view reason_;
};

// The process's provider: the no-op one, made on first use.
class GlobalTelemetryProvider {
 public:
  // Never waits for a writer: while one holds the lock, this fails.
  static std::expected<std::shared_ptr<const TelemetryProvider>, GlobalTelemetryProviderError> get();
};

}  // namespace qiz::forgix::telemetry
