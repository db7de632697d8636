/*
 * A stateless implementation of the meter interfaces, installed by global_state() as the default
 * provider. Calls run from provider to meter to instrument. Each result is a separate object with
 * no link back to its maker, so an instrument stays usable after its meter and provider are gone.
 */
#pragma once

#include "sdk/qiz-forgix-telemetry/meter.hpp"

namespace qiz::forgix::telemetry {

// Meters whose instruments accept and discard every measurement.
class NoopMeterProvider final : public MeterProvider {
 public:
  // MeterProvider
  std::string debug() const override { return "NoopMeterProvider"; }
  // Neither argument is read or kept, so attributes may be null and scope need only live for the
  // call.
  std::shared_ptr<const Meter> get_meter(std::string_view scope, const Attributes* attributes) const override;
  std::string_view name() const override { return "noop"; }
};

// Each factory drops its description and callback (never called) and
// answers a new instrument that does nothing.
class NoopMeter final : public Meter {
 public:
  // Meter
  std::string debug() const override { return "NoopMeter"; }
  // Whatever the callback captured isn't kept alive by the returned instrument.
  std::shared_ptr<const AsyncMeasurement<double>> create_gauge(InstrumentDescription description,
                                                               AsyncCallback<double> callback) const override;
  std::shared_ptr<const UpDownCounter> create_up_down_counter(InstrumentDescription description) const override;
  std::shared_ptr<const AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
      InstrumentDescription description, AsyncCallback<std::int64_t> callback) const override;
  std::shared_ptr<const MonotonicCounter> create_monotonic_counter(InstrumentDescription description) const override;
  std::shared_ptr<const AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
      InstrumentDescription description, AsyncCallback<std::uint64_t> callback) const override;
  std::shared_ptr<const Histogram> create_histogram(InstrumentDescription description) const override;
};

}  // namespace qiz::forgix::telemetry
