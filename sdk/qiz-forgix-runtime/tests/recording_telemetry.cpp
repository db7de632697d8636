/*
 * Swaps the process-wide telemetry provider for one whose histograms append to a shared log, and
 * puts the earlier one back on destruction. The log passes from the provider to its meters and on
 * to their histograms, while the readers copy results out of it. The log's mutex guards both of
 * its lists; the global state's own lock guards the provider slot. Instances that overlap must be
 * destroyed in reverse order of construction, since each restores whatever it found installed.
 */
#include "sdk/qiz-forgix-runtime/tests/recording_telemetry.hpp"

#include "sdk/qiz-forgix-telemetry/detail/global_state.hpp"
#include "sdk/qiz-forgix-telemetry/noop.hpp"

namespace qiz::forgix::telemetry::testing {

namespace {

class RecordingHistogram final : public Histogram {
 public:
  // Shares ownership of the log, so a histogram still held after the RecordingTelemetry is gone
  // can record without touching freed memory.
  RecordingHistogram(std::shared_ptr<RecordingLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  std::string debug() const override { return "RecordingHistogram"; }
  void record(double value, const Attributes* attributes) const override {
    std::lock_guard lock(log_->mutex);
    // Copies the attributes because the pointer belongs to the caller. The flag keeps a null
    // pointer distinct from an empty set, which would otherwise look the same in the log.
    log_->values.push_back({name_, value, attributes ? *attributes : Attributes{}, attributes != nullptr});
  }

 private:
  std::shared_ptr<RecordingLog> log_;
  std::string name_;
};

// Records histograms; every other instrument is the no-op one.
class RecordingMeter final : public Meter {
 public:
  explicit RecordingMeter(std::shared_ptr<RecordingLog> log) : log_(std::move(log)) {}
  std::string debug() const override { return "RecordingMeter"; }
  std::shared_ptr<const AsyncMeasurement<double>> create_gauge(InstrumentDescription description,
                                                               AsyncCallback<double> callback) const override {
    return noop_.create_gauge(std::move(description), std::move(callback));
  }
  std::shared_ptr<const UpDownCounter> create_up_down_counter(InstrumentDescription description) const override {
    return noop_.create_up_down_counter(std::move(description));
  }
  std::shared_ptr<const AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
      InstrumentDescription description, AsyncCallback<std::int64_t> callback) const override {
    return noop_.create_async_up_down_counter(std::move(description), std::move(callback));
  }
  std::shared_ptr<const MonotonicCounter> create_monotonic_counter(InstrumentDescription description) const override {
    return noop_.create_monotonic_counter(std::move(description));
  }
  std::shared_ptr<const AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
      InstrumentDescription description, AsyncCallback<std::uint64_t> callback) const override {
    return noop_.create_async_monotonic_counter(std::move(description), std::move(callback));
  }
  std::shared_ptr<const Histogram> create_histogram(InstrumentDescription description) const override {
    std::lock_guard lock(log_->mutex);
    // Copied, not moved, because the name is read again below. Each call adds an entry, so
    // creating one name twice gives two entries here, while their values are found together under
    // that name.
    log_->created.push_back(description);
    return std::make_shared<RecordingHistogram>(log_, description.name);
  }

 private:
  std::shared_ptr<RecordingLog> log_;
  NoopMeter noop_;
};

class RecordingMeterProvider final : public MeterProvider {
 public:
  explicit RecordingMeterProvider(std::shared_ptr<RecordingLog> log) : log_(std::move(log)) {}
  std::string debug() const override { return "RecordingMeterProvider"; }
  // The scope name and attributes are ignored, so histograms from different scopes share one log
  // and are told apart by instrument name alone.
  std::shared_ptr<const Meter> get_meter(std::string_view, const Attributes*) const override {
    return std::make_shared<RecordingMeter>(log_);
  }
  std::string_view name() const override { return "recording"; }

 private:
  std::shared_ptr<RecordingLog> log_;
};

}  // namespace

RecordingTelemetry::RecordingTelemetry() {
  auto& state = detail::global_state();
  std::unique_lock lock(state.lock);
  // Storing the new provider and keeping the old one happen under one lock, so no other holder of
  // that lock can change the slot in between.
  previous_ = std::exchange(state.provider, std::make_shared<const TelemetryProvider>(
                                                std::make_shared<const RecordingMeterProvider>(log_)));
}

RecordingTelemetry::~RecordingTelemetry() {
  auto& state = detail::global_state();
  std::unique_lock lock(state.lock);
  state.provider = std::move(previous_);
}

std::vector<RecordedValue> RecordingTelemetry::values(std::string_view instrument) const {
  // Held while matches are copied, so the caller gets a snapshot that later recordings don't
  // change. An unknown instrument gives an empty vector.
  std::lock_guard lock(log_->mutex);
  std::vector<RecordedValue> found;
  for (const auto& value : log_->values) {
    if (value.instrument == instrument) found.push_back(value);
  }
  return found;
}

std::vector<InstrumentDescription> RecordingTelemetry::created() const {
  std::lock_guard lock(log_->mutex);
  return log_->created;
}

}  // namespace qiz::forgix::telemetry::testing
