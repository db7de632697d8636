#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-telemetry/attributes.hpp"

namespace qiz::forgix::telemetry {

// What an instrument is created from.
struct InstrumentDescription {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> unit;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual std::string debug() const = 0;
  virtual void record(double value, const Attributes* attributes) const = 0;
};

class MonotonicCounter {
 public:
  virtual ~MonotonicCounter() = default;
  virtual std::string debug() const = 0;
  virtual void add(std::uint64_t value, const Attributes* attributes) const = 0;
};

class UpDownCounter {
 public:
  virtual ~UpDownCounter() = default;
  virtual std::string debug() const = 0;
  virtual void add(std::int64_t value, const Attributes* attributes) const = 0;
};

// An instrument whose values a callback reports when the meter asks.
template <class Value>
class AsyncMeasurement {
 public:
  virtual ~AsyncMeasurement() = default;
  virtual std::string debug() const = 0;
  virtual void record(Value value, const Attributes* attributes) const = 0;
  // Stops the callback from being called again.
  virtual void stop() const = 0;
};

template <class Value>
using AsyncCallback = std::shared_ptr<const std::function<void(const AsyncMeasurement<Value>&)>>;

}  // namespace qiz::forgix::telemetry
