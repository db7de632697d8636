/*
 * Exercises the global provider and the no-op instruments behind it. Most cases go through
 * GlobalTelemetryProvider::get(), as a client would, while the lock case also reaches into
 * detail::global_state() to hold the mutex itself. That state lasts for the whole process, so the
 * cases share one provider.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-telemetry/detail/global_state.hpp"
#include "sdk/qiz-forgix-telemetry/global_provider.hpp"

namespace qiz::forgix::telemetry {
namespace {

// The meter outlives the local provider handle, because it is owned by its own shared pointer.
std::shared_ptr<const Meter> meter() {
  auto provider = GlobalTelemetryProvider::get();
  EXPECT_TRUE(provider);
  return (*provider)->meter_provider().get_meter("test", nullptr);
}

TEST(ForgixTelemetry, GetSharesOneProvider) {
  auto first = GlobalTelemetryProvider::get();
  auto second = GlobalTelemetryProvider::get();
  ASSERT_TRUE(first && second);
  // Compares addresses, so an equal but separate provider would fail here.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->meter_provider().name(), "noop");
  EXPECT_EQ((*first)->meter_provider().debug(), "NoopMeterProvider");
}

TEST(ForgixTelemetry, ConcurrentFirstUseMakesOneProvider) {
  std::vector<const TelemetryProvider*> seen(16);
  // Holds the threads in a spin until all 16 are started, so that their get() calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto provider = GlobalTelemetryProvider::get();
      // Each thread writes only its own element and the vector is not resized, so no lock is
      // needed; the joins come before the reads.
      seen[i] = provider ? provider->get() : nullptr;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const auto* provider : seen) EXPECT_EQ(provider, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(ForgixTelemetry, AsyncInstrumentsReleaseTheirCallbackUncalled) {
  bool called = false;
  auto callback = std::make_shared<const std::function<void(const AsyncMeasurement<double>&)>>(
      [&](const AsyncMeasurement<double>&) { called = true; });
  // A weak pointer doesn't own the callback, so it expires once the last owner is gone. The test
  // must move its own pointer into create_gauge() for that to happen.
  std::weak_ptr watch = callback;
  auto gauge = meter()->create_gauge({"forgix.client.gauge", std::nullopt, std::nullopt}, std::move(callback));
  EXPECT_TRUE(watch.expired());
  gauge->record(1.5, nullptr);
  gauge->stop();
  EXPECT_FALSE(called);
  EXPECT_EQ(gauge->debug(), "NoopAsyncMeasurement(double)");
}

TEST(ForgixTelemetry, HistogramRecordsWithAttributes) {
  auto histogram = meter()->create_histogram({"forgix.client.call.duration", "Time of a whole call", "s"});
  Attributes attributes;
  // The second "rpc.method" replaces "List" with 7, leaving two names rather than three.
  attributes.set("rpc.service", "Fs").set("rpc.method", "List").set("rpc.method", std::int64_t{7});
  EXPECT_EQ(attributes.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(*attributes.get("rpc.method")), 7);
  histogram->record(0.25, &attributes);
  histogram->record(1.0, nullptr);
  EXPECT_EQ(histogram->debug(), "NoopHistogram");
  EXPECT_EQ(meter()->create_monotonic_counter({"c", std::nullopt, std::nullopt})->debug(), "NoopMonotonicCounter");
  EXPECT_EQ(meter()->create_up_down_counter({"u", std::nullopt, std::nullopt})->debug(), "NoopUpDownCounter");
}

TEST(ForgixTelemetry, GetFailsWhileAWriterHoldsTheLock) {
  // Shows that get() works before the lock is held.
  ASSERT_TRUE(GlobalTelemetryProvider::get());
  std::unique_lock writer(detail::global_state().lock);
  auto provider = GlobalTelemetryProvider::get();
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().to_string(), "GlobalTelemetryProviderError: Failed to get global TelemetryProvider");
  EXPECT_EQ(debug_text(provider.error()), "GlobalTelemetryProviderError { reason: \"Failed to get global TelemetryProvider\" }");
}

}  // namespace
}  // namespace qiz::forgix::telemetry
