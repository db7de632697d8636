#pragma once

// A telemetry provider that keeps every histogram value, installed as the
// process-wide provider while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-telemetry/global_provider.hpp"

namespace qiz::forgix::telemetry::testing {

struct RecordedValue {
  std::string instrument;
  double value;
  // Empty when recorded without attributes.
  Attributes attributes;
  bool has_attributes;
};

struct RecordingLog {
  mutable std::mutex mutex;
  std::vector<InstrumentDescription> created;
  std::vector<RecordedValue> values;
};

class RecordingTelemetry {
 public:
  RecordingTelemetry();
  ~RecordingTelemetry();
  RecordingTelemetry(const RecordingTelemetry&) = delete;
  RecordingTelemetry& operator=(const RecordingTelemetry&) = delete;

  // The values recorded on `instrument`, in order.
  std::vector<RecordedValue> values(std::string_view instrument) const;
  std::vector<InstrumentDescription> created() const;

 private:
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<const TelemetryProvider> previous_;
};

}  // namespace qiz::forgix::telemetry::testing
