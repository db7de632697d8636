#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/recycled.hpp"
#include "sdk/qiz-forgix-runtime-api/connector_error.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime_api {

// Where the connection-poisoning interceptor learns which connection carried
// its request: the connector sets the retriever, the interceptor asks it.
// Copies share one slot.
class CaptureForgixConnection {
 public:
  using Retriever = std::function<std::optional<ConnectionMetadata>()>;

  void set_connection_retriever(Retriever retriever) const;
  // The retriever's answer; nothing (logged at debug level into `span`, the
  // call's) before one was set.
  std::optional<ConnectionMetadata> get(const kelvo::platform::log::Span& span) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const Retriever> retriever;
  };
  // Made for every request: from the thread's recycled blocks, not the heap.
  std::shared_ptr<Slot> slot_ = kelvo::platform::async::make_recycled<Slot>();
};

namespace client::http::telemetry {

// How long acquiring the connection took, written once by the connector for
// the metrics interceptor. Copies share one slot.
class CaptureHttpAttemptTelemetry {
 public:
  // Keeps the first duration only.
  void set_connection_acquire_duration(types::Duration duration) const;
  std::optional<types::Duration> connection_acquire_duration() const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::optional<types::Duration> duration;
  };
  // Made for every attempt: from the thread's recycled blocks, not the heap.
  std::shared_ptr<Slot> slot_ = kelvo::platform::async::make_recycled<Slot>();
};

}  // namespace client::http::telemetry

}  // namespace qiz::forgix::runtime_api
