/*
 * Abstract interfaces that lead from a scope to its instruments. A MeterProvider answers a Meter
 * for a scope, and the Meter's factories answer the instruments that take the measurements.
 * Synchronous kinds need only a description, while asynchronous ones also take a callback that
 * reports their values. Results are shared pointers to const, so recording through them has to be
 * const as well.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-telemetry/instruments.hpp"

namespace qiz::forgix::telemetry {

class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::string debug() const = 0;
  virtual std::shared_ptr<const AsyncMeasurement<double>> create_gauge(InstrumentDescription description,
                                                                       AsyncCallback<double> callback) const = 0;
  // Takes signed amounts, so its total can fall; the monotonic counter takes unsigned ones.
  virtual std::shared_ptr<const UpDownCounter> create_up_down_counter(InstrumentDescription description) const = 0;
  virtual std::shared_ptr<const AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
      InstrumentDescription description, AsyncCallback<std::int64_t> callback) const = 0;
  virtual std::shared_ptr<const MonotonicCounter> create_monotonic_counter(InstrumentDescription description) const = 0;
  virtual std::shared_ptr<const AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
      InstrumentDescription description, AsyncCallback<std::uint64_t> callback) const = 0;
  virtual std::shared_ptr<const Histogram> create_histogram(InstrumentDescription description) const = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::string debug() const = 0;
  virtual std::shared_ptr<const Meter> get_meter(std::string_view scope, const Attributes* attributes) const = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace qiz::forgix::telemetry
