/*
 * Implements the no-op provider and meter, with the instruments they answer hidden in an unnamed
 * namespace. Callers reach those instruments only through the abstract interfaces. No class here
 * has a field, so calls share no state and need no locking or order.
 */
#include "sdk/qiz-forgix-telemetry/noop.hpp"

#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::telemetry {

namespace {

class NoopHistogram final : public Histogram {
 public:
  std::string debug() const override { return "NoopHistogram"; }
  // The attributes pointer is not read, so null is accepted.
  void record(double, const Attributes*) const override {}
};

class NoopMonotonicCounter final : public MonotonicCounter {
 public:
  std::string debug() const override { return "NoopMonotonicCounter"; }
  void add(std::uint64_t, const Attributes*) const override {}
};

class NoopUpDownCounter final : public UpDownCounter {
 public:
  std::string debug() const override { return "NoopUpDownCounter"; }
  void add(std::int64_t, const Attributes*) const override {}
};

// One template serves the gauge and both asynchronous counters; debug() tells them apart by value
// type, for example "NoopAsyncMeasurement(double)" for a gauge.
template <class Value>
class NoopAsyncMeasurement final : public AsyncMeasurement<Value> {
 public:
  std::string debug() const override { return "NoopAsyncMeasurement(" + std::string(types::type_name<Value>()) + ")"; }
  void record(Value, const Attributes*) const override {}
  // No callback is kept, so there is nothing to stop, and calling this twice or before record()
  // changes nothing.
  void stop() const override {}
};

// Takes the description and callback by value so that both are released here.
template <class Value>
std::shared_ptr<const AsyncMeasurement<Value>> noop_async(InstrumentDescription, AsyncCallback<Value>) {
  return std::make_shared<const NoopAsyncMeasurement<Value>>();
}

}  // namespace

// Two calls with the same scope answer two distinct meters, so pointers can't be compared to tell
// scopes apart.
std::shared_ptr<const Meter> NoopMeterProvider::get_meter(std::string_view, const Attributes*) const {
  return std::make_shared<const NoopMeter>();
}

std::shared_ptr<const AsyncMeasurement<double>> NoopMeter::create_gauge(InstrumentDescription description,
                                                                        AsyncCallback<double> callback) const {
  // Value is deduced as double from the callback's type. The move matters: a copy would leave a
  // second reference to the callback in this function's own parameter.
  return noop_async(std::move(description), std::move(callback));
}

std::shared_ptr<const UpDownCounter> NoopMeter::create_up_down_counter(InstrumentDescription) const {
  return std::make_shared<const NoopUpDownCounter>();
}

std::shared_ptr<const AsyncMeasurement<std::int64_t>> NoopMeter::create_async_up_down_counter(
    InstrumentDescription description, AsyncCallback<std::int64_t> callback) const {
  return noop_async(std::move(description), std::move(callback));
}

std::shared_ptr<const MonotonicCounter> NoopMeter::create_monotonic_counter(InstrumentDescription) const {
  return std::make_shared<const NoopMonotonicCounter>();
}

std::shared_ptr<const AsyncMeasurement<std::uint64_t>> NoopMeter::create_async_monotonic_counter(
    InstrumentDescription description, AsyncCallback<std::uint64_t> callback) const {
  return noop_async(std::move(description), std::move(callback));
}

std::shared_ptr<const Histogram> NoopMeter::create_histogram(InstrumentDescription) const {
  return std::make_shared<const NoopHistogram>();
}

}  // namespace qiz::forgix::telemetry
