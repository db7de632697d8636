#include <functional>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/upload_throughput_check.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {
namespace {

using namespace std::chrono_literals;
namespace platform_async = kelvo::platform::async;
using kelvo::platform::Awaitable;
using kelvo::platform::testing::drain;
using types::Duration;
using types::SystemTime;

constexpr SystemTime kStart{1'700'000'000, 0};

SystemTime at_millis(std::int64_t millis) {
  const std::int64_t total = kStart.seconds * 1000 + millis;
  const std::int64_t seconds = total >= 0 ? total / 1000 : (total - 999) / 1000;
  return {seconds, static_cast<std::uint32_t>((total - seconds * 1000) * 1'000'000)};
}

// A bag, components and logs on one manual clock, the logs made when the
// test starts.
class UploadCheckFixture : public ::testing::Test {
 protected:
  UploadCheckFixture() {
    parts.time_source = runtime_api::Tracked<async::SharedTimeSource>{"test", time_source};
    parts.sleep_impl = runtime_api::Tracked<async::SharedAsyncSleep>{
        "test", async::SharedAsyncSleep::make<async::RuntimeSleep>(clock)};
    upload.logs = std::make_shared<UploadThroughput::Shared>(Duration::from_millis(100), time_source->now());
    cfg.interceptor_state().store_put(runtime_api::StalledStreamProtectionConfig{});
    cfg.interceptor_state().store_put(upload);
  }

  // A call that answers `status` after `delay` on the clock.
  HttpCall call_answering_after(platform_async::Duration delay, std::uint16_t status) {
    co_await clock.sleep(delay);
    runtime_api::HttpResponse response;
    response.status = status;
    co_return response;
  }

  // Runs the check in a task of its own; `got` is "status <n>" or "<kind>: <source>".
  void start(UploadThroughputCheck check) {
    auto shared = std::make_shared<UploadThroughputCheck>(std::move(check));
    platform_async::spawn(io.get_executor(), {}, "upload", [this, shared]() -> Awaitable<void> {
      HttpCallResult result = co_await std::move(*shared).run();
      if (result) {
        got = "status " + std::to_string(result->status);
      } else {
        got = result.error().to_string() + ": " + result.error().source()->display();
      }
    });
    drain(io);
  }

  void advance_to(platform_async::Duration since_start) {
    while (clock.now() - started < since_start) {
      clock.advance(10ms);
      drain(io);
    }
  }

  boost::asio::io_context io;
  platform_async::ManualClock clock;
  platform_async::TimePoint started = clock.now();
  async::SharedTimeSource time_source = async::SharedTimeSource::make<async::SystemTimeSource>(clock);
  runtime_api::RuntimeComponents::Parts parts = runtime_api::testing::stub_parts();
  UploadThroughput upload;
  types::ConfigBag cfg;
  std::optional<std::string> got;
};

using ForgixThroughput = UploadCheckFixture;

TEST_F(ForgixThroughput, LogVerdictsAtTheWindowsEdges) {
  struct Case {
    const char* name;
    std::function<std::string(ThroughputLogs&)> script;
    const char* expected;
  };
  const Case cases[] = {
      {"new log", [](ThroughputLogs& logs) { return debug_text(logs.report(at_millis(0))); }, "Undecided"},
      {"twenty records over a second",
       [](ThroughputLogs& logs) {
         for (int i = 0; i < 20; ++i) logs.push_bytes_transferred(at_millis(50 * i), 3);
         return debug_text(logs.report(at_millis(990)));
       },
       "Transferred(Throughput { bytes_read: 60, per_time_elapsed: 1s })"},
      {"two silent seconds after a full window",
       [](ThroughputLogs& logs) {
         for (int i = 0; i < 10; ++i) logs.push_bytes_transferred(at_millis(100 * i), 1);
         const auto verdict = debug_text(logs.report(at_millis(2900)));
         return verdict + " " + debug_text(logs.buffer().entries[0]);
       },
       "MostlyNotPolled Bin { label: NoPolling, bytes: 0 }"},
      {"only pending polls",
       [](ThroughputLogs& logs) {
         for (int i = 0; i <= 20; ++i) logs.push_pending(at_millis(50 * i));
         return debug_text(logs.report(at_millis(1000)));
       },
       "MostlyPending"},
      {"five not polled and five pending",
       [](ThroughputLogs& logs) {
         for (int i = 0; i < 5; ++i) logs.push_pending(at_millis(100 * i));
         return debug_text(logs.report(at_millis(999)));
       },
       "MostlyNotPolled"},
      {"pending after bytes in one bin",
       [](ThroughputLogs& logs) {
         logs.push_bytes_transferred(at_millis(10), 7);
         logs.push_pending(at_millis(60));
         return debug_text(logs.buffer());
       },
       "LogBuffer { entries: [Bin { label: TransferredBytes, bytes: 7 }, Bin { label: Empty, bytes: 0 }, Bin { label: "
       "Empty, bytes: 0 }, Bin { label: Empty, bytes: 0 }, Bin { label: Empty, bytes: 0 }, Bin { label: Empty, bytes: "
       "0 }, Bin { label: Empty, bytes: 0 }, Bin { label: Empty, bytes: 0 }, Bin { label: Empty, bytes: 0 }, Bin { "
       "label: Empty, bytes: 0 }], length: 1 }"},
      {"marked complete twice",
       [](ThroughputLogs& logs) {
         const bool first = logs.mark_complete();
         const bool second = logs.mark_complete();
         return fmt::format("{} {} {}", first, second, debug_text(logs.report(at_millis(5000))));
       },
       "true false Complete"},
      {"a clock that goes back records into the newest bin",
       [](ThroughputLogs& logs) {
         logs.push_bytes_transferred(at_millis(250), 4);
         logs.push_bytes_transferred(at_millis(-3'600'000), 5);
         return fmt::format("{} {}", logs.buffer().length, debug_text(logs.buffer().entries[2]));
       },
       "3 Bin { label: TransferredBytes, bytes: 9 }"},
      {"a year's jump forward",
       [](ThroughputLogs& logs) {
         logs.push_bytes_transferred(at_millis(30), 4);
         const auto verdict = debug_text(logs.report(at_millis(365LL * 24 * 3600 * 1000 + 30)));
         return verdict + " " + debug_text(logs.current_tail());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThroughputLogs logs(Duration::from_millis(100), at_millis(0));
    const std::string got = c.script(logs);
    if (*c.expected) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(got, "MostlyNotPolled " + debug_text(at_millis(365LL * 24 * 3600 * 1000 + 100)));
    }
  }
}

// The log as first written: one pass per elapsed bin width.
struct LoopReference {
  Duration resolution;
  SystemTime current_tail;
  LogBuffer buffer;

  static std::int64_t nanos(SystemTime t) { return t.seconds * 1'000'000'000 + t.nanos; }
  void catch_up(SystemTime now) {
    const std::int64_t width = static_cast<std::int64_t>(resolution.seconds * 1'000'000'000 + resolution.nanos);
    while (nanos(now) >= nanos(current_tail)) {
      const std::int64_t next = nanos(current_tail) + width;
      current_tail = {next / 1'000'000'000, static_cast<std::uint32_t>(next % 1'000'000'000)};
      if (buffer.length < LogBuffer::kBins) {
        buffer.entries[buffer.length++] = Bin{};
      } else {
        for (std::size_t i = 1; i < LogBuffer::kBins; ++i) buffer.entries[i - 1] = buffer.entries[i];
        buffer.entries[LogBuffer::kBins - 1] = Bin{};
      }
    }
  }
  void fill_gaps() {
    for (std::size_t i = 0; i < buffer.length; ++i) {
      if (buffer.entries[i].label == BinLabel::Empty) buffer.entries[i] = {BinLabel::NoPolling, 0};
    }
  }
  Bin& newest() {
    if (buffer.length == 0) buffer.length = 1;
    return buffer.entries[buffer.length - 1];
  }
};

TEST_F(ForgixThroughput, CountedCatchUpMatchesTheLoopForRandomGaps) {
  std::mt19937_64 random(20261215);
  for (int run = 0; run < 40; ++run) {
    const Duration resolution{0, static_cast<std::uint32_t>(1'000'000 + random() % 200'000'000)};
    ThroughputLogs logs(resolution, kStart);
    LoopReference reference{resolution, kStart, {}};
    std::int64_t now = LoopReference::nanos(kStart);
    for (int step = 0; step < 60; ++step) {
      const auto width = static_cast<std::int64_t>(resolution.nanos);
      // Up to 50 bin widths forward, sometimes a little back.
      now += static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(50 * width)) -
             (step % 7 == 0 ? 3 * width : 0);
      const SystemTime t{now / 1'000'000'000, static_cast<std::uint32_t>(now % 1'000'000'000)};
      switch (random() % 3) {
        case 0:
          logs.push_pending(t);
          reference.catch_up(t);
          if (reference.newest().label != BinLabel::TransferredBytes) reference.newest().label = BinLabel::Pending;
          reference.fill_gaps();
          break;
        case 1:
          logs.push_bytes_transferred(t, step + 1);
          reference.catch_up(t);
          reference.newest().label = BinLabel::TransferredBytes;
          reference.newest().bytes += static_cast<std::uint64_t>(step + 1);
          reference.fill_gaps();
          break;
        default:
          (void)logs.report(t);
          reference.catch_up(t);
          reference.fill_gaps();
      }
      ASSERT_EQ(logs.buffer(), reference.buffer) << "run " << run << " step " << step;
      ASSERT_EQ(logs.current_tail(), reference.current_tail) << "run " << run << " step " << step;
    }
  }
}

TEST_F(ForgixThroughput, AnUnpolledUploadFailsOnceTheWindowAndTheGracePeriodHavePassed) {
  const kelvo::platform::testing::LogCapture logs("debug");
  const runtime_api::RuntimeComponents components(parts);
  // The check's ticks count from its making, however late it is awaited.
  auto check = wrap_upload_throughput_check(cfg, components, call_answering_after(1h, 200));
  advance_to(50ms);
  start(std::move(check));
  advance_to(5890ms);
  EXPECT_FALSE(got);
  EXPECT_TRUE(logs.contains("upload minimum throughput below configured minimum; starting grace period"));
  advance_to(5900ms);
  EXPECT_EQ(got, "timeout: minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
  EXPECT_TRUE(logs.contains("grace period ended; timing out request"));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ForgixThroughput, BytesDuringTheGracePeriodEndIt) {
  const kelvo::platform::testing::LogCapture logs("debug");
  const runtime_api::RuntimeComponents components(parts);
  start(wrap_upload_throughput_check(cfg, components, call_answering_after(1h, 200)));
  advance_to(3000ms);
  {
    std::lock_guard lock(upload.logs->mutex);
    upload.logs->logs.push_bytes_transferred(time_source->now(), 1000);
  }
  advance_to(3200ms);
  EXPECT_TRUE(logs.contains("upload minimum throughput recovered during grace period"));
  advance_to(6500ms);
  EXPECT_FALSE(got);
  // Once those bytes have left the window, a new grace period runs out.
  advance_to(9200ms);
  EXPECT_TRUE(got);
}

TEST_F(ForgixThroughput, ACallThatCompletesReturnsItsOwnResult) {
  const runtime_api::RuntimeComponents components(parts);
  start(wrap_upload_throughput_check(cfg, components, call_answering_after(2s, 204)));
  advance_to(2000ms);
  EXPECT_EQ(got, "status 204");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ForgixThroughput, EveryPlainFormSaysSo) {
  struct Case {
    const char* name;
    std::function<void(types::ConfigBag&, runtime_api::RuntimeComponents::Parts&)> prepare;
    bool guarded;
  };
  const Case cases[] = {
      {"no config",
       [](types::ConfigBag& bag, auto&) {
         bag.interceptor_state().unset<runtime_api::StalledStreamProtectionConfig>();
       },
       false},
      {"download only",
       [](types::ConfigBag& bag, auto&) {
         bag.interceptor_state().store_put(
             runtime_api::StalledStreamProtectionConfig{false, true, Duration::from_secs(5)});
         bag.interceptor_state().unset<UploadThroughput>();
       },
       false},
      {"no sleep", [](types::ConfigBag&, auto& with) { with.sleep_impl.reset(); }, false},
      {"no time source", [](types::ConfigBag&, auto& with) { with.time_source.reset(); }, false},
      {"upload protected", [](types::ConfigBag&, auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kelvo::platform::testing::LogCapture logs("debug");
    types::ConfigBag bag;
    bag.interceptor_state().store_put(runtime_api::StalledStreamProtectionConfig{}).store_put(upload);
    runtime_api::RuntimeComponents::Parts with = parts;
    c.prepare(bag, with);
    const runtime_api::RuntimeComponents components(std::move(with));
    const auto check = wrap_upload_throughput_check(bag, components, call_answering_after(1s, 200));
    EXPECT_EQ(check.is_guarded(), c.guarded);
    EXPECT_EQ(logs.contains("no minimum upload throughput checks"), !c.guarded);
    EXPECT_EQ(logs.contains("applying minimum upload throughput check future"), c.guarded);
    if (c.guarded) {
      EXPECT_EQ(debug_text(check.guard()->options),
                "MinimumThroughputBodyOptions { minimum_throughput: Throughput { bytes_read: 1, per_time_elapsed: 1s "
                "}, grace_period: 5s, check_window: 1s }");
    }
  }
}

TEST_F(ForgixThroughput, ThroughputDisplaysItsRateToThreeDecimals) {
  EXPECT_EQ((Throughput{1, Duration::from_secs(1)}.to_string()), "1 B/s");
  EXPECT_EQ((Throughput{0, Duration::from_secs(1)}.to_string()), "0 B/s");
  EXPECT_EQ((Throughput{1, Duration::from_secs(3)}.to_string()), "0.333 B/s");
  EXPECT_EQ((Throughput{5, Duration{}}.to_string()), "0 B/s");
  EXPECT_EQ((Throughput{2500, Duration::from_millis(1000)}.to_string()), "2500 B/s");
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
