/*
 * Checks that throttle counts turn into the expected report text and start again from zero. The
 * registry tests count through limiter handles and device keys, then compare whole reports, so
 * order and format are pinned as well as values. The loop and bucket tests run on a manual clock:
 * time moves only through advance, and drain then lets the waiting coroutine run before the log is
 * inspected.
 */
#include "shim/throttle/throttle.hpp"
#include "shim/throttle/throttle_limiters.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::throttle {
namespace {

using namespace std::chrono_literals;
using platform::testing::drain;

TEST(ThrottleRegistry, ReportPartsFollowTheirFormatAndReset) {
  ThrottleRegistry registry;
  auto log = registry.register_limiter("log", false);
  auto oom = registry.register_limiter("oom", true);
  for (int i = 0; i < 3; ++i) log->count_drop(40);
  log->count_wait(2000);
  log->count_wait(500);
  oom->count_drop(1);
  registry.add_device("net_eth0", {0, 7, 0, 0});
  registry.add_device("block_image_1", {0, 0, 2, 1});
  registry.add_device("block_quiet", {});
  // Waits are summed in microseconds and divided once: 2000 + 500 = 2500, which prints as 2 ms.
  // "oom" shows no bytes because it was registered with no_byte_count. The devices come back in
  // key order, not in the order they were added.
  EXPECT_EQ(registry.take_report(),
            (std::vector<std::string>{"log dropped=3 dropped_bytes=120 blocked=2 blocked_ms=2", "oom dropped=1",
                                      "block_image_1 rate_limiter_throttled=2 io_engine_throttled=1",
                                      "net_eth0 tx_throttled=7"}));
  EXPECT_TRUE(registry.take_report().empty());  // counts start again from 0

  // A wait below one millisecond must still be reported: 999 / 1000 prints as 0, but blocked=1
  // keeps the entry.
  log->count_wait(999);
  registry.add_device("net_eth0", {UINT64_MAX, 0, 0, 0});
  registry.add_device("net_eth0", {5, 0, 0, 0});  // saturates
  EXPECT_EQ(registry.take_report(),
            (std::vector<std::string>{"log blocked=1 blocked_ms=0", "net_eth0 rx_throttled=18446744073709551615"}));
}

TEST(ThrottleReport, LogsAtOnceThenEveryMinuteOnlyWhenSomethingBit) {
  platform::testing::LogCapture logs;
  boost::asio::io_context io;
  platform::async::ManualClock clock;
  auto registry = std::make_shared<ThrottleRegistry>();
  auto oom = registry->register_limiter("oom", true);
  platform::async::CancellationToken stop;
  auto task = platform::async::spawn(io.get_executor(), stop, "throttle report", report_loop(stop, registry, clock));
  drain(io);
  EXPECT_TRUE(logs.lines().empty());  // nothing bit: not even the first report writes

  oom->count_drop(1);
  // The first tick came at time 0, so the next is due at 60 s, and 59 s must stay silent.
  clock.advance(59s);
  drain(io);
  EXPECT_TRUE(logs.lines().empty());
  clock.advance(1s);
  drain(io);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "throttle: oom dropped=1");
  EXPECT_EQ(logs.lines()[0].target, "kelvo_sandbox_shim::throttle");

  // This drop stays in the registry: cancelling ends the loop before it takes another report.
  oom->count_drop(1);
  stop.cancel();
  platform::testing::run(io, task.join());
  clock.advance(60s);
  drain(io);
  EXPECT_EQ(logs.lines().size(), 1u);  // no final report after the stop
}

TEST(ThrottleRegistry, TheLogLimiterAllowsItsRatePerSecondAndReportsAsLog) {
  ThrottleRegistry registry;
  platform::async::ManualClock clock;
  // A rate of 0 must leave no entry behind, hence the check of the names.
  EXPECT_FALSE(new_log_limiter(registry, 0, clock));
  EXPECT_TRUE(registry.limiter_names().empty());

  auto limiter = new_log_limiter(registry, 1000, clock);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(registry.limiter_names(), std::vector<std::string>{"log"});
  EXPECT_TRUE(limiter->bucket->try_acquire(1000));  // full at the start
  EXPECT_FALSE(limiter->bucket->try_acquire(1));
  clock.advance(1s);
  EXPECT_FALSE(limiter->bucket->try_acquire(1001));  // never above the rate
  EXPECT_TRUE(limiter->bucket->try_acquire(1000));
  limiter->stats->count_drop(120);
  EXPECT_EQ(registry.take_report(), std::vector<std::string>{"log dropped=1 dropped_bytes=120"});

  // A rate beyond the largest signed 64-bit value is cut to it.
  auto huge = new_log_limiter(registry, UINT64_MAX, clock);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->bucket->try_acquire(INT64_MAX));
  EXPECT_FALSE(huge->bucket->try_acquire(1));
}

}  // namespace
}  // namespace kelvo::shim::throttle
