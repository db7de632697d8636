#pragma once

#include <memory>
#include <shared_mutex>

#include "sdk/qiz-forgix-telemetry/global_provider.hpp"

namespace qiz::forgix::telemetry::detail {

struct GlobalState {
  std::shared_mutex lock;
  std::shared_ptr<const TelemetryProvider> provider;
};

// Made once, also under concurrent first use.
GlobalState& global_state();

}  // namespace qiz::forgix::telemetry::detail
