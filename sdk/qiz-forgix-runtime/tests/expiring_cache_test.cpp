#include "sdk/qiz-forgix-runtime/expiring_cache.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace qiz::forgix::runtime {
namespace {

using namespace std::chrono_literals;
namespace platform_async = kelvo::platform::async;
using kelvo::platform::Awaitable;
using kelvo::platform::testing::drain;
using Cache = ExpiringCache<int, std::string>;
using Loaded = std::expected<Cache::Loaded, std::string>;

constexpr types::SystemTime kExpiry{1'000'000, 0};

// Tasks loading through one cache on a manual clock.
class ExpiringCacheFixture : public ::testing::Test {
 protected:
  // Loads in a task of its own; its loader waits `delay`, then gives `outcome`.
  void load(platform_async::CancellationToken token, platform_async::Duration delay, Loaded outcome,
            std::optional<std::expected<int, std::string>>& got) {
    platform_async::spawn(io.get_executor(), std::move(token), "loader", [=, this, &got]() -> Awaitable<void> {
      auto loader = [&]() -> Awaitable<Loaded> {
        ++loader_runs;
        co_await clock.sleep(delay);
        co_return outcome;
      };
      got = co_await cache.load_once(loader);
    });
    drain(io);
  }

  std::optional<int> cached_at(types::SystemTime now) {
    return kelvo::platform::testing::run(io, cache.cached_value(now));
  }

  boost::asio::io_context io;
  platform_async::ManualClock clock;
  Cache cache{types::Duration::from_secs(10)};
  int loader_runs = 0;
};

// A value whose next copy after `on_copy` is set runs it once: the expiry
// test copies the held value while it holds the read lock.
struct CopyProbe {
  explicit CopyProbe(int v) : value(v) {}
  CopyProbe(const CopyProbe& other) : value(other.value) {
    if (auto hook = std::exchange(on_copy, nullptr)) hook();
  }
  CopyProbe& operator=(const CopyProbe&) = default;

  int value;
  static inline std::function<void()> on_copy;
};

using ForgixExpiringCache = ExpiringCacheFixture;

TEST_F(ForgixExpiringCache, ConcurrentLoadsOnAnEmptyCacheRunOneLoaderAndShareItsValue) {
  std::optional<std::expected<int, std::string>> first, second;
  load({}, 1s, Cache::Loaded{7, kExpiry}, first);
  load({}, 0s, Cache::Loaded{8, kExpiry}, second);
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(loader_runs, 1);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 7);
}

// The first loader gives up after a while; the waiter behind it must then
// load for itself, and only the first caller sees the failure.
TEST_F(ForgixExpiringCache, AFailedOrCancelledLoaderLeavesTheCellToTheNextWaiter) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "fails");
    cache = Cache(types::Duration::from_secs(10));
    loader_runs = 0;
    platform_async::CancellationToken first_token;
    std::optional<std::expected<int, std::string>> first, second;
    load(first_token, 1s, std::unexpected(std::string("boom")), first);
    load({}, 0s, Cache::Loaded{8, kExpiry}, second);
    EXPECT_FALSE(second);
    if (cancel) {
      first_token.cancel();
    } else {
      clock.advance(1s);
    }
    drain(io);
    EXPECT_EQ(loader_runs, 2);
    EXPECT_EQ(second, 8);
    using Outcome = std::optional<std::expected<int, std::string>>;
    const Outcome first_expected = cancel ? Outcome() : Outcome(std::unexpected("boom"));
    EXPECT_EQ(first, first_expected);
    EXPECT_EQ(cached_at({0, 0}), 8);
  }
}

// A value is served until its expiry minus the buffer time; from then on it
// is removed, so the next load runs a loader again.
TEST_F(ForgixExpiringCache, ServesUntilTheBufferBeforeExpiryThenRemoves) {
  struct ExpiryCase {
    std::string name;
    types::SystemTime now;
    bool served;
    std::string delta;  // of the expiry record
  };
  const std::vector<ExpiryCase> cases{
      {"long before", {0, 0}, true, ""},
      {"1 ns before the buffer", {999'989, 999'999'999}, true, ""},
      {"at the buffer", {999'990, 0}, false, "Err(SystemTimeError(10s))"},
      {"at expiry", {1'000'000, 0}, false, "Ok(0ns)"},
      {"after expiry", {1'000'001, 0}, false, "Ok(1s)"},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    cache = Cache(types::Duration::from_secs(10));
    std::optional<std::expected<int, std::string>> stored, reloaded;
    load({}, 0s, Cache::Loaded{1, kExpiry}, stored);
    kelvo::platform::testing::LogCapture logs("debug");
    EXPECT_EQ(cached_at(c.now), c.served ? std::optional<int>(1) : std::nullopt);
    std::string delta;
    for (const auto& line : logs.lines()) {
      if (line.message != "An item existed but it expired.") continue;
      for (const auto& field : line.fields) {
        if (field.name == "delta") delta = field.value;
      }
    }
    EXPECT_EQ(delta, c.delta);
    load({}, 0s, Cache::Loaded{2, kExpiry}, reloaded);
    EXPECT_EQ(reloaded, c.served ? 1 : 2);
  }
}

// A value found bad is removed only while it is still the one held: a value
// another task loaded since stays.
TEST_F(ForgixExpiringCache, RemoveIfEqualDropsOnlyTheValueItNames) {
  std::optional<std::expected<int, std::string>> first, second, third;
  load({}, 0s, Cache::Loaded{1, kExpiry}, first);
  cache.remove_if_equal(2);
  EXPECT_EQ(cached_at({0, 0}), 1);
  cache.remove_if_equal(1);
  EXPECT_EQ(cached_at({0, 0}), std::nullopt);
  load({}, 0s, Cache::Loaded{2, kExpiry}, second);
  cache.remove_if_equal(1);  // a late refusal of the old value
  load({}, 0s, Cache::Loaded{3, kExpiry}, third);
  EXPECT_EQ(third, 2);
  EXPECT_EQ(loader_runs, 2);
}

// The remover releases its read lock before it waits for the write lock;
// another task removing the expired value and loading a fresh one in that
// gap must not lose the fresh one to the remover's late removal.
TEST_F(ForgixExpiringCache, AValueStoredWhileTheRemoverWaitsForTheWriteLockStays) {
  using ProbeCache = ExpiringCache<CopyProbe, std::string>;
  using ProbeLoaded = std::expected<ProbeCache::Loaded, std::string>;
  ProbeCache probed(types::Duration::from_secs(10));
  const types::SystemTime now{999'995, 0};  // inside the buffer before kExpiry
  auto expired_loader = []() -> Awaitable<ProbeLoaded> { co_return ProbeCache::Loaded{CopyProbe(1), kExpiry}; };
  auto fresh_loader = []() -> Awaitable<ProbeLoaded> {
    co_return ProbeCache::Loaded{CopyProbe(2), types::SystemTime{2'000'000, 0}};
  };
  ASSERT_TRUE(kelvo::platform::testing::run(io, probed.load_once(expired_loader)));

  // Others run on their own context, so they can be driven from inside the
  // remover's read section: one removes the expired value and waits behind
  // the remover's read lock, one loads and waits behind that removal.
  boost::asio::io_context others;
  CopyProbe::on_copy = [&] {
    platform_async::spawn(others.get_executor(), {}, "remover",
                          [&]() -> Awaitable<void> { co_await probed.cached_value(now); });
    platform_async::spawn(others.get_executor(), {}, "loader",
                          [&]() -> Awaitable<void> { co_await probed.load_once(fresh_loader); });
    drain(others);
  };
  bool late_remover_done = false;
  platform_async::spawn(io.get_executor(), {}, "late remover", [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await probed.cached_value(now));
    late_remover_done = true;
  });
  drain(io);
  ASSERT_FALSE(CopyProbe::on_copy);
  ASSERT_FALSE(late_remover_done);
  drain(others);
  drain(io);
  ASSERT_TRUE(late_remover_done);
  const std::optional<CopyProbe> kept = kelvo::platform::testing::run(io, probed.cached_value(now));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value, 2);
}

}  // namespace
}  // namespace qiz::forgix::runtime
