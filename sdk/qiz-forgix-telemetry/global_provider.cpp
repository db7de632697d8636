/*
 * Holds the process-wide provider and answers shared handles to it. get() goes through
 * global_state(), which installs the no-op provider before it returns, then tries the lock in
 * shared mode.
 */
#include "sdk/qiz-forgix-telemetry/global_provider.hpp"

#include <mutex>

#include <fmt/format.h>

#include "sdk/qiz-forgix-telemetry/detail/global_state.hpp"
#include "sdk/qiz-forgix-telemetry/noop.hpp"

namespace qiz::forgix::telemetry {

namespace detail {

GlobalState& global_state() {
  static GlobalState state;
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    state.provider = std::make_shared<const TelemetryProvider>(std::make_shared<const NoopMeterProvider>());
  });
  return state;
}

}  // namespace detail

std::string debug_text(const GlobalTelemetryProviderError& error) {
  return fmt::format("GlobalTelemetryProviderError {{ reason: {:?} }}", error.reason());
}

std::expected<std::shared_ptr<const TelemetryProvider>, GlobalTelemetryProviderError> GlobalTelemetryProvider::get() {
  auto& state = detail::global_state();
  std::shared_lock lock(state.lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(GlobalTelemetryProviderError("Failed to get global TelemetryProvider"));
  // The copy is made before the lock is released.
  return state.provider;
}

}  // namespace qiz::forgix::telemetry
