/*
 * Runs identity resolutions through a LazyCache on a manual clock, and pins down when it reloads,
 * gives up, evicts and refuses its configuration. A typical test builds a cache and a
 * CountingResolver, starts resolutions as tasks on the io context, then moves the clock and drains
 * the context so that due work runs. The number ending a returned identity shows which resolver
 * call made it: a repeated number is a cache hit, a higher one a reload.
 */
#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/cache/load_timeout.hpp"

namespace qiz::forgix::runtime::client::identity::cache {
namespace {

using namespace std::chrono_literals;
namespace platform_async = kelvo::platform::async;
using kelvo::platform::Awaitable;
using kelvo::platform::testing::drain;
using runtime_api::Identity;
using runtime_api::IdentityFuture;
using runtime_api::IdentityResult;
using runtime_api::RuntimeComponents;
using runtime_api::SharedIdentityResolver;

// Hands out identity "<name>-<call number>" after `delay` on the manual clock.
class CountingResolver final : public runtime_api::IdentityResolver {
 public:
  CountingResolver(platform_async::ManualClock& clock, std::string name, std::optional<types::SystemTime> expiration,
                   platform_async::Duration delay = 0s)
      : clock_(&clock), name_(std::move(name)), expiration_(expiration), delay_(delay) {}

  std::string debug() const override { return "CountingResolver"; }
  IdentityFuture resolve_identity(const RuntimeComponents&, const types::ConfigBag&) const override {
    // The count rises when the call is made, before the future is awaited, so a load that later
    // times out still counts. Pre-increment makes the first identity end in "-1".
    return IdentityFuture::later(answer(name_ + "-" + std::to_string(++*calls)));
  }

  // Shared so that the fixture can still read the count once the resolver is hidden behind
  // SharedIdentityResolver.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

 private:
  Awaitable<IdentityResult> answer(std::string id) const {
    co_await clock_->sleep(delay_);
    co_return Identity(std::make_shared<const std::string>(std::move(id)), expiration_);
  }

  platform_async::ManualClock* clock_;
  std::string name_;
  std::optional<types::SystemTime> expiration_;
  platform_async::Duration delay_;
};

// A LazyCache whose time source and sleep run on one manual clock.
class LazyCacheFixture : public ::testing::Test {
 protected:
  LazyCacheFixture() {
    parts.time_source = runtime_api::Tracked<async::SharedTimeSource>{
        "test", async::SharedTimeSource::make<async::SystemTimeSource>(clock)};
    parts.sleep_impl = runtime_api::Tracked<async::SharedAsyncSleep>{
        "test", async::SharedAsyncSleep::make<async::RuntimeSleep>(clock)};
    components.emplace(parts);
  }

  types::SystemTime wall_now() const { return types::SystemTime::from_chrono(clock.system_now()); }

  SharedIdentityResolver resolver(std::string name, std::optional<types::SystemTime> expiration,
                                  platform_async::Duration delay = 0s) {
    auto made = std::make_shared<const CountingResolver>(clock, std::move(name), expiration, delay);
    // Overwritten by each call, so a test with two resolvers has to save the first counter before
    // making the second.
    calls = made->calls;
    return SharedIdentityResolver(made);
  }

  // Starts a resolution in a task of its own; `got` is "<identity>" or "error: <text>".
  void start(const LazyCache& cache, const SharedIdentityResolver& with, std::optional<std::string>& got) {
    // The cache is asked here, at once, and the task only awaits the answer. `got` is written by
    // reference and has to outlive the task.
    auto future = std::make_shared<IdentityFuture>(cache.resolve_cached_identity(with, *components, cfg));
    platform_async::spawn(io.get_executor(), {}, "resolve", [future, &got]() -> Awaitable<void> {
      IdentityResult result = co_await std::move(*future).get();
      got = result ? *result->data<std::string>() : "error: " + result.error()->display();
    });
    drain(io);
  }

  // Meant for resolvers without a delay: `got` is a local the task writes to, so the task has to
  // finish before this returns. "pending" marks a load still waiting.
  std::string resolve(const LazyCache& cache, const SharedIdentityResolver& with) {
    std::optional<std::string> got;
    start(cache, with, got);
    return got.value_or("pending");
  }

  // Both steps count: the clock makes sleeps due, and the drain runs the tasks they wake.
  void advance(platform_async::Duration by) {
    clock.advance(by);
    drain(io);
  }

  boost::asio::io_context io;
  platform_async::ManualClock clock;
  RuntimeComponents::Parts parts = runtime_api::testing::stub_parts();
  std::optional<RuntimeComponents> components;
  types::ConfigBag cfg;
  std::shared_ptr<int> calls;
};

using ForgixLazyCache = LazyCacheFixture;

// Dereferences the build result unchecked, so it is only for settings the builder accepts; the
// refusal test calls build() itself.
LazyCache built(LazyCache::Builder builder) { return std::move(*builder.build()); }

struct ExpiryCase {
  std::string name;
  std::optional<std::chrono::seconds> expires_in;  // none: the identity has no expiration
  std::optional<double> jitter_fraction;           // none: the default
  // Both durations count from the first load: here the last millisecond still served from the
  // cache, below the first instant that is not.
  platform_async::Duration last_cached;
  platform_async::Duration reloaded;
};

// A reload comes at lifetime - 10 s + fraction * 10 s. With no jitter that is 1000 - 10 = 990 s.
// The default fraction acts as 0.5, giving 990 + 5 = 995 s. Without an expiration a 900 s lifetime
// applies: 900 - 10 + 0.25 * 10 = 892.5 s.
TEST_F(ForgixLazyCache, ServesTheIdentityUntilTheBufferBeforeItsExpiry) {
  const std::vector<ExpiryCase> cases{
      {"no jitter", 1000s, 0.0, 990s - 1ms, 990s},
      {"default jitter", 1000s, std::nullopt, 990s - 1ms, 995s},
      {"no expiration", std::nullopt, 0.25, 892'500ms - 1ms, 892'500ms},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    LazyCache::Builder builder;
    if (c.jitter_fraction) builder.buffer_time_jitter_fraction([fraction = *c.jitter_fraction] { return fraction; });
    const LazyCache cache = built(builder);
    std::optional<types::SystemTime> expiration;
    // Relative to the present clock, which runs on from case to case and is not reset.
    if (c.expires_in) expiration = types::SystemTime::from_chrono(clock.system_now() + *c.expires_in);
    const auto with = resolver("id", expiration);

    EXPECT_EQ(resolve(cache, with), "id-1");
    advance(c.last_cached);
    EXPECT_EQ(resolve(cache, with), "id-1");
    advance(c.reloaded - c.last_cached);
    EXPECT_EQ(resolve(cache, with), "id-2");
  }
}

TEST_F(ForgixLazyCache, ASlowResolverTimesOutAfterTheDerivedTimeoutAndTheNextCallRetries) {
  const LazyCache cache = built(LazyCache::Builder());
  const auto with = resolver("slow", std::nullopt, 1h);
  std::optional<std::string> got;
  start(cache, with, got);
  advance(21'600ms - 1ms);
  EXPECT_FALSE(got);
  advance(1ms);
  EXPECT_EQ(got, "error: identity resolver timed out after 21.6s");
  // The abandoned resolver's 1 h sleep must be gone from the clock too, or a timeout would leave
  // its task waiting.
  EXPECT_EQ(clock.sleepers(), 0u);

  // The assignment clears the old error and yields the same optional for start to fill. A second
  // resolver call shows that the failure was not cached, and the new load gets the full 21.6 s.
  start(cache, with, got = std::nullopt);
  EXPECT_EQ(*calls, 2);
  advance(21'600ms);
  EXPECT_EQ(got, "error: identity resolver timed out after 21.6s");
}

TEST_F(ForgixLazyCache, TheDerivedTimeoutFollowsTheOperationsRetryAndTimeoutSettings) {
  runtime_api::RetryConfig retry;
  retry.max_attempts = 1;
  runtime_api::TimeoutConfig timeouts;
  timeouts.connect_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(5));
  // These settings reach the cache through the config passed on resolution, not through its
  // builder. One attempt at twice the 5 s connect timeout gives 10 s.
  cfg.interceptor_state().store_put(retry).store_put(timeouts);
  const LazyCache cache = built(LazyCache::Builder());
  std::optional<std::string> got;
  start(cache, resolver("slow", std::nullopt, 1h), got);
  advance(10s - 1ms);
  EXPECT_FALSE(got);
  advance(1ms);
  EXPECT_EQ(got, "error: identity resolver timed out after 10s");
}

// The timeout in force is logged, saying whether it was set or derived.
std::optional<std::vector<kelvo::platform::log::Field>> load_timeout_fields(
    const kelvo::platform::testing::LogCapture& logs) {
  // Gives the first match, so each run needs its own LogCapture. nullopt means no such line,
  // unlike a line without fields.
  for (const auto& line : logs.lines()) {
    if (line.message == "identity cache load timeout") return line.fields;
  }
  return std::nullopt;
}

std::string field(const std::vector<kelvo::platform::log::Field>& fields, std::string_view name) {
  for (const auto& one : fields) {
    if (one.name == name) return one.value;
  }
  return "<absent>";
}

TEST_F(ForgixLazyCache, AMissLogsHowLongTheLoadTookAndHowLongTheIdentityStaysValid) {
  kelvo::platform::testing::LogCapture logs("debug");
  const LazyCache cache = built(LazyCache::Builder());
  std::optional<std::string> got;
  start(cache, resolver("slow", types::SystemTime::from_chrono(clock.system_now() + 1000s), 3s), got);
  advance(3s);
  ASSERT_EQ(got, "slow-1");
  std::optional<std::vector<kelvo::platform::log::Field>> fields;
  for (const auto& line : logs.lines()) {
    if (line.message == "identity cache miss occurred; added new identity (took 3s)") fields = line.fields;
  }
  ASSERT_TRUE(fields);
  // Validity is measured when the load ends, not when it starts: 1000 s - 3 s spent loading = 997
  // s.
  EXPECT_EQ(field(*fields, "valid_for"), "997s");
}

TEST_F(ForgixLazyCache, AnExplicitLoadTimeoutIsUsedUnchangedAndLoggedAsSuch) {
  for (const bool explicitly : {true, false}) {
    SCOPED_TRACE(explicitly ? "explicit" : "derived");
    kelvo::platform::testing::LogCapture logs;
    LazyCache::Builder builder;
    // 2 s is below the 6.2 s that a single derived attempt takes, so the error text shows that no
    // floor is applied to an explicit value.
    if (explicitly) builder.load_timeout(types::Duration::from_secs(2));
    const LazyCache cache = built(builder);
    std::optional<std::string> got;
    start(cache, resolver("slow", std::nullopt, 1h), got);
    advance(2s);
    if (!explicitly) {
      EXPECT_FALSE(got);
      advance(19'600ms);
    }
    EXPECT_EQ(got, explicitly ? "error: identity resolver timed out after 2s"
                              : "error: identity resolver timed out after 21.6s");
    auto fields = load_timeout_fields(logs);
    ASSERT_TRUE(fields);
    EXPECT_EQ(field(*fields, "explicitly_configured"), explicitly ? "true" : "false");
    EXPECT_EQ(field(*fields, "load_timeout"), explicitly ? "2s" : "21.6s");
  }
}

struct TimeoutCase {
  std::string name;
  LoadTimeoutSettings settings;
  types::Duration expected;
};

TEST_F(ForgixLazyCache, DerivedLoadTimeoutCoversEveryAttemptAndTheBackoffBetween) {
  // The total is attempts * time per attempt + backoff. An attempt takes twice the connect timeout
  // but at least 6.2 s, so 3 s of connect gives 6.2 s, not 6 s; a longer attempt timeout replaces
  // it. Backoff doubles from 1 s up to its cap. Defaults: 3 * 6.2 + 1 + 2 = 21.6 s. Two attempts
  // of 30 s: 60 + 1 = 61 s. Seven attempts capped at 20 s: 43.4 + 1 + 2 + 4 + 8 + 16 + 20 = 94.4
  // s.
  const std::vector<TimeoutCase> cases{
      {"defaults", {}, types::Duration::from_millis(21'600)},
      {"one attempt", {.max_attempts = 1}, types::Duration::from_millis(6'200)},
      {"long connect",
       {.max_attempts = 1, .connect_timeout = types::Duration::from_secs(5)},
       types::Duration::from_secs(10)},
      {"short connect keeps the floor",
       {.max_attempts = 1, .connect_timeout = types::Duration::from_secs(3)},
       types::Duration::from_millis(6'200)},
      {"attempt timeout wins",
       {.max_attempts = 2, .attempt_timeout = types::Duration::from_secs(30)},
       types::Duration::from_secs(61)},
      {"backoff capped", {.max_attempts = 7, .max_backoff_secs = 20}, types::Duration::from_millis(94'400)},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derived_load_timeout(c.settings), c.expected);
  }
}

TEST_F(ForgixLazyCache, AFullPartitionMapEvictsAnotherResolversSlot) {
  // There is room for one resolver's slot, so loading from the second drops the first, and going
  // back to the first calls it again although its identity had not expired.
  const LazyCache cache = built(LazyCache::Builder().max_partitions(1));
  const auto first = resolver("first", std::nullopt);
  const auto first_calls = calls;
  const auto second = resolver("second", std::nullopt);
  EXPECT_EQ(resolve(cache, first), "first-1");
  EXPECT_EQ(resolve(cache, first), "first-1");
  EXPECT_EQ(resolve(cache, second), "second-1");
  EXPECT_EQ(resolve(cache, first), "first-2");
  EXPECT_EQ(*first_calls, 2);
}

TEST_F(ForgixLazyCache, ConcurrentResolutionsOnAnEmptyPartitionShareOneResolverCall) {
  const LazyCache cache = built(LazyCache::Builder());
  const auto with = resolver("shared", std::nullopt, 1s);
  // Sized up front because the tasks keep references to the elements, which growth would
  // invalidate. Each start drains the context, so the first load is already asleep when the other
  // 15 join it.
  std::vector<std::optional<std::string>> got(16);
  for (auto& one : got) start(cache, with, one);
  advance(1s);
  EXPECT_EQ(*calls, 1);
  for (const auto& one : got) EXPECT_EQ(one, "shared-1");
}

TEST_F(ForgixLazyCache, RefusesAShortDefaultExpirationAndMissingTimeSourceOrSleep) {
  // One nanosecond short of 900 s is refused and 900 s itself is accepted, so the 15 minute bound
  // is inclusive.
  auto refused = LazyCache::Builder().default_expiration(types::Duration{899, 999'999'999}).build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->display(), "default_expiration must be at least 15 minutes");
  EXPECT_TRUE(LazyCache::Builder().default_expiration(types::Duration::from_secs(900)).build());

  const LazyCache cache = built(LazyCache::Builder());
  EXPECT_TRUE(cache.validate_final_config(*components, cfg));
  auto no_time = parts;
  no_time.time_source.reset();
  auto error = cache.validate_final_config(RuntimeComponents(no_time), cfg);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error()->display(),
            "Lazy identity caching requires a time source to be configured. Set a time source using the "
            "`time_source` method on config. If this isn't possible, then disable identity caching by calling the "
            "`identity_cache` method on config with `IdentityCache::no_cache()`");
  // Copied from the intact parts rather than from no_time, so just the sleep is missing and the
  // time source check cannot answer first.
  auto no_sleep = parts;
  no_sleep.sleep_impl.reset();
  error = cache.validate_final_config(RuntimeComponents(no_sleep), cfg);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error()->display(),
            "Lazy identity caching requires an async sleep implementation to be configured. Set a sleep impl using "
            "the `sleep_impl` method on config. If this isn't possible, then disable identity caching by calling the "
            "`identity_cache` method on config with `IdentityCache::no_cache()`");
  error = cache.validate_base_client_config(runtime_api::RuntimeComponentsBuilder("test"), cfg);
  ASSERT_FALSE(error);
  EXPECT_NE(error.error()->display().find("time source"), std::string::npos);
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::identity::cache
