/*
 * Runs whole operations through serialization, the attempt loop and the completion hooks, and
 * checks retries, timeouts, body loading, endpoint resolution and body logging. Tests over the
 * default plugins fill an OperationSetup, call make_operation and invoke the result; Direct
 * instead calls try_op on hand-made components, where a sleep or an HTTP client can be absent.
 * Operations that have to wait go through Started with stepwise clock advances, and the others run
 * straight to the end. The evidence comes from the scripted parts, which record questions, hooks
 * and requests in order, and from captured logs, so a LogCapture has to exist before the operation
 * starts.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/loaded_request_body.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/no_auth.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/phases.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

namespace qiz::forgix::runtime::client::orchestrator::testing {
namespace {

using namespace std::chrono_literals;
using runtime_api::Hook;
using Result = std::expected<std::string, runtime_api::SdkError<StatusError>>;
using kelvo::platform::testing::LogCapture;

// In the order a successful operation calls them, which is also the numeric order of Hook: the
// first test casts an index in this list to a Hook. Index 5 is the first hook of an attempt and
// index 15 the first of its completion, so reordering breaks both uses.
const std::vector<std::string> kAllHooks = {
    "read_before_execution",      "modify_before_serialization",      "read_before_serialization",
    "read_after_serialization",   "modify_before_retry_loop",         "read_before_attempt",
    "modify_before_signing",      "read_before_signing",              "read_after_signing",
    "modify_before_transmit",     "read_before_transmit",             "read_after_transmit",
    "modify_before_deserialization", "read_before_deserialization",   "read_after_deserialization",
    "modify_before_attempt_completion", "read_after_attempt",         "modify_before_completion",
    "read_after_execution"};

ShouldAttemptResult yes() { return ShouldAttempt{ShouldAttempt::Yes{}}; }
ShouldAttemptResult no() { return ShouldAttempt{ShouldAttempt::No{}}; }
ShouldAttemptResult after(std::uint64_t seconds) {
  return ShouldAttempt{ShouldAttempt::YesAfterDelay{types::Duration::from_secs(seconds)}};
}

// Both lists need at least one answer, and the last answer of each repeats.
std::shared_ptr<ScriptedStrategy> strategy(std::vector<ShouldAttemptResult> initial,
                                           std::vector<ShouldAttemptResult> retry) {
  ScriptedStrategy::Script script;
  script.initial = std::move(initial);
  script.retry = std::move(retry);
  return std::make_shared<ScriptedStrategy>(std::move(script));
}

// Index of the first record with `message`, or the record count.
std::size_t position(const std::vector<LogCapture::Line>& lines, std::string_view message) {
  return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.message == message; }) -
         lines.begin();
}

// Keeps the log order, so comparing the result with a list also checks the order of the phases.
std::vector<std::string> phase_changes(const LogCapture& logs) {
  std::vector<std::string> phases;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("entering '")) phases.push_back(line.message);
  }
  return phases;
}

// One run per failing hook, each on fresh parts, compared with the hook sequence computed from
// where the failure sits.
TEST(ForgixTryOp, HookSequencesOfASuccessAndOfEveryHalt) {
  // "success" names no hook, so the search for it below yields end() and the full sequence is
  // expected.
  std::vector<std::pair<std::string, std::uint32_t>> cases = {{"success", 0}};
  // Starts at 1, so read_before_execution is not among the failing cases.
  for (unsigned hook = 1; hook < kAllHooks.size(); ++hook) {
    cases.emplace_back(kAllHooks[hook], runtime_api::hook_bit(static_cast<Hook>(hook)));
  }
  for (const auto& [name, failing] : cases) {
    SCOPED_TRACE(name);
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    setup.interceptor = std::make_shared<RecordingInterceptor>(failing);
    const TestOperation op = make_operation(setup);
    LogCapture logs;
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));

    const auto failed_at = std::find(kAllHooks.begin(), kAllHooks.end(), name);
    const auto first_attempt_hook = kAllHooks.begin() + 5, completion = kAllHooks.begin() + 15;
    std::vector<std::string> expected;
    // From index 15 on, a failing hook stops none of the later ones, so all 19 are still expected.
    if (failed_at == kAllHooks.end() || failed_at >= completion) {
      expected = kAllHooks;
    } else {
      // An earlier failure skips to completion. Failing modify_before_signing, index 6, gives
      // hooks 0 to 6, then 15 and 16 to complete the attempt, then 17 and 18. Failing
      // read_after_serialization, index 3, comes before any attempt, so 0 to 3 are followed by 17
      // and 18 alone.
      expected.assign(kAllHooks.begin(), failed_at + 1);
      if (failed_at >= first_attempt_hook) expected.insert(expected.end(), completion, completion + 2);
      expected.insert(expected.end(), kAllHooks.end() - 2, kAllHooks.end());
    }
    EXPECT_EQ(setup.interceptor->hooks(), expected);
    // A failure in a completion hook also turns the result into an error, although the whole
    // sequence ran.
    EXPECT_EQ(result.has_value(), failing == 0);
    if (failing == 0) {
      EXPECT_EQ(phase_changes(logs),
                (std::vector<std::string>{"entering 'serialization' phase", "entering 'before transmit' phase",
                                          "entering 'transmit' phase", "entering 'before deserialization' phase",
                                          "entering 'after deserialization' phase"}));
    }
  }
}

// try_op over hand-made components without a sleep, which the default
// plugins would always add.
struct Direct {
  // Starts from stub components and overwrites the ones try_op is to use. With with_http false, no
  // client is installed and http stays null, so such a test must not read requests.
  explicit Direct(std::shared_ptr<ScriptedStrategy> strategy, bool with_http = true) : strategy_(std::move(strategy)) {
    auto parts = runtime_api::testing::stub_parts();
    parts.retry_strategy.value = runtime_api::SharedRetryStrategy(strategy_);
    parts.auth_scheme_option_resolver.value = runtime_api::SharedAuthSchemeOptionResolver::make<NoAuthOptions>();
    // The scheme and the identity resolver are filed under the same id that NoAuthOptions offers;
    // with a different key the chosen option would find no entry.
    parts.auth_schemes.emplace(no_auth_id(), runtime_api::Tracked<runtime_api::SharedAuthScheme>{
                                                 "test", runtime_api::SharedAuthScheme::make<auth::NoAuthScheme>()});
    parts.identity_resolvers.emplace(
        no_auth_id(), runtime_api::Tracked<runtime_api::SharedIdentityResolver>{
                          "test", runtime_api::SharedIdentityResolver(std::make_shared<const auth::NoAuthIdentityResolver>())});
    parts.endpoint_resolver.value = runtime_api::SharedEndpointResolver::make<StaticEndpoint>("http://127.0.0.1:9");
    parts.interceptors.push_back({"test", runtime_api::SharedInterceptor::permanent(interceptor)});
    if (with_http) {
      // The one reply is a 500, so even an attempt that reaches the connector ends in an error,
      // which run() relies on.
      http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(500, "busy")});
      parts.http_client.emplace(runtime_api::Tracked<runtime_api::SharedHttpClient>{
          "test", runtime_api::SharedHttpClient(std::shared_ptr<const runtime_api::HttpClient>(http))});
    }
    components.emplace(std::move(parts));
    types::Layer layer("test");
    // No OperationBuilder is involved here, so the serializer, the deserializer and the parameters
    // are put into the config layer by hand.
    layer.store_put(runtime_api::SharedRequestSerializer::make<PathSerializer>());
    layer.store_put(runtime_api::SharedResponseDeserializer::make<TextDeserializer>());
    layer.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(NoParams{}));
    layer.store_put(runtime_api::EndpointResolverParams::erase(NoParams{}));
    layer.store_put(runtime_api::TimeoutConfig{});
    runtime_api::RetryConfig retry;
    // V2_1 makes the loop ask the initial question again before a later attempt. The halt text
    // case with the initial answers {yes(), after(2)} depends on this.
    retry.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_1, {}, std::nullopt};
    layer.store_put(retry);
    cfg.push_shared_layer(std::move(layer).freeze());
  }

  // The recorded error's finalized form.
  InvokeError run() {
    const kelvo::platform::log::Span span;
    kelvo::platform::testing::run(io, try_op(ctx, cfg, *components, runtime_api::StopPoint::None, span));
    auto finalized = std::move(ctx).finalize();
    if (finalized) throw std::runtime_error("no error");
    return std::move(finalized.error());
  }

  static runtime_api::AuthSchemeId no_auth_id() { return {std::string(auth::kNoAuthSchemeId)}; }
  struct NoAuthOptions final : runtime_api::AuthSchemeOptionResolver {
    std::string debug() const override { return "NoAuthOptions"; }
    // Offers a single option, no auth, and is ready at once.
    runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
        const runtime_api::AuthSchemeOptionResolverParams&, const types::ConfigBag&,
        const runtime_api::RuntimeComponents&) const override {
      return runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>::ready(
          std::vector<runtime_api::AuthSchemeOption>{{no_auth_id(), std::nullopt}});
    }
  };

  // io and clock come before the parts that use them, so they are destroyed last.
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  std::shared_ptr<ScriptedStrategy> strategy_;
  std::shared_ptr<RecordingInterceptor> interceptor = std::make_shared<RecordingInterceptor>();
  std::shared_ptr<ScriptedHttpClient> http;
  std::optional<runtime_api::RuntimeComponents> components;
  types::ConfigBag cfg;
  runtime_api::InterceptorContext ctx{runtime_api::Input::erase(std::string("/path"))};
};

// With no sleep available, a requested delay cannot be carried out, and neither can a refusal of
// the initial request; each has to halt with its own text.
TEST(ForgixTryOp, StrategyAnswersThatCannotBeHonouredHaltWithTheirTexts) {
  struct Case {
    std::vector<ShouldAttemptResult> initial, retry;
    const char* text;
    // Requests that reach the connector. The last case sends one, gets a 500, is told to retry,
    // and halts when the second initial question answers with a delay.
    std::size_t attempts;
  };
  const Case cases[] = {
      {{no()}, {no()}, "the retry strategy indicates that an initial request shouldn't be made, but it didn't specify why", 0},
      {{after(2)}, {no()},
       "the retry strategy requested a delay before sending the initial request, but no 'async sleep' implementation "
       "was set",
       0},
      {{yes()}, {after(2)},
       "the retry strategy requested a delay before sending the retry request, but no 'async sleep' implementation was "
       "set",
       1},
      {{yes(), after(2)}, {yes()},
       "the retry strategy requested a delay before sending a retry, but no 'async sleep' implementation was set", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Direct direct(strategy(c.initial, c.retry));
    InvokeError error = direct.run();
    // The text sits innermost, beneath the errors that wrap it, so the chain is followed to its
    // end.
    const types::SdkError* source = error.source();
    while (source && source->source()) source = source->source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->display(), c.text);
    EXPECT_EQ(direct.http->requests().size(), c.attempts);
  }
}

// A delay on the initial question is not permission to send: once it has passed, the strategy is
// asked again.
TEST(ForgixTryOp, DelayedInitialRequestIsAskedForAgainAfterTheSleep) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.strategy = strategy({after(2), yes()}, {no()});
  const TestOperation op = make_operation(setup);
  Started<Result> run(io, op.invoke("/path"));
  // Half of the two seconds, so the operation still sleeps and the second question has not been
  // asked.
  run.advance(clock, 1s);
  EXPECT_FALSE(run.done());
  EXPECT_EQ(setup.strategy->questions(), (std::vector<std::string>{"initial#0"}));
  run.advance(clock, 1s);
  ASSERT_TRUE(run.done());
  Result result = run.get();
  ASSERT_TRUE(result);
  // Both initial questions see count 0, since no attempt has begun. The retry question is asked
  // even though the attempt returned 200.
  EXPECT_EQ(setup.strategy->questions(), (std::vector<std::string>{"initial#0", "initial#0", "retry#1"}));
}

// A body that cannot be produced again is read into memory only when the
// operation asks for it, and can then be sent again.
TEST(ForgixTryOp, ARequestedBodyIsLoadedIntoMemoryAndCanBeRetried) {
  using Loaded = runtime_api::LoadedRequestBody;
  struct Case {
    const char* name;
    // Without a value nothing is put into the bag, which is a different case from storing
    // NotNeeded.
    std::optional<Loaded> stored;
    std::size_t attempts;
    const char* sent;                   // the body each attempt carried
    std::optional<std::string> loaded;  // what the bag held at the first retry question
  };
  const Case cases[] = {
      {"absent", std::nullopt, 1, "<stream>", std::nullopt},
      {"not needed", Loaded{Loaded::NotNeeded{}}, 1, "<stream>", std::nullopt},
      {"requested", Loaded{Loaded::Requested{}}, 2, "payload", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    setup.streaming_request = true;
    std::optional<std::string> loaded;
    ScriptedStrategy::Script script;
    // The first retry is always approved, so a run that stops after one attempt was stopped by the
    // body and not by the strategy.
    script.retry = {yes(), no()};
    script.on_retry = [&loaded](const types::ConfigBag& cfg) {
      const auto* entry = cfg.load<Loaded>();
      const auto* bytes = entry ? std::get_if<Loaded::Loaded>(&entry->state) : nullptr;
      // Keeps the first sighting; later retry questions leave it unchanged.
      if (bytes && !loaded) loaded = bytes->bytes.to_string();
    };
    setup.strategy = std::make_shared<ScriptedStrategy>(std::move(script));
    setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(500, "busy"), Reply{}});
    const auto stored = c.stored;
    setup.extra = [stored](types::Layer& layer, runtime_api::RuntimeComponentsBuilder&) {
      if (stored) layer.store_put(*stored);
    };
    const TestOperation op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    // The replies are a 500 and then a 200, so the operation succeeds exactly when a second
    // attempt was made.
    EXPECT_EQ(result.has_value(), c.attempts == 2);
    const auto requests = setup.http->requests();
    ASSERT_EQ(requests.size(), c.attempts);
    // The leading space marks where the body starts in the recorded line, so the whole body has to
    // match and not just its tail.
    for (const auto& request : requests) EXPECT_TRUE(request.ends_with(std::string(" ") + c.sent)) << request;
    EXPECT_EQ(loaded, c.loaded);
  }
}

// The body is in memory, so the 500 can be retried: the first attempt fails, one second passes,
// and the second attempt gets the 200.
TEST(ForgixAttemptLoop, RetryAfterAServerErrorRewindsBeforeTheDelay) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.strategy = strategy({yes()}, {after(1), no()});
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(500, "busy"), Reply{}});
  const TestOperation op = make_operation(setup);
  LogCapture logs;
  Started<Result> run(io, op.invoke("/path"));
  // The first attempt is already over here, and the operation waits in the one-second delay.
  ASSERT_FALSE(run.done());
  run.advance(clock, 1s);
  ASSERT_TRUE(run.done());
  Result result = run.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "ok");
  EXPECT_EQ(setup.strategy->questions(), (std::vector<std::string>{"initial#0", "retry#1", "retry#2"}));
  const auto requests = setup.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request has to match the first in method, URI, headers and body.
  EXPECT_EQ(requests[0], requests[1]);
  const auto lines = logs.lines();
  EXPECT_LT(position(lines, "checking if context can be rewound for attempt #2"), position(lines, "delaying for 1s"));
  // position returns the record count for a missing message, so the comparison above would also
  // hold if no delay had been logged. This line proves that it was.
  EXPECT_LT(position(lines, "delaying for 1s"), lines.size());
}

// Adds a header naming the hook at the one before the retry loop and the one
// before transmit.
class HeaderStamper final : public runtime_api::Intercept {
 public:
  std::string debug() const override { return "HeaderStamper"; }
  std::string_view name() const override { return "HeaderStamper"; }
  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut view, const Components&,
                                                   Bag&) const override {
    return stamp(view, "before-retry-loop");
  }
  runtime_api::HookResult modify_before_transmit(runtime_api::RequestViewMut view, const Components&,
                                                 Bag&) const override {
    return stamp(view, "before-transmit");
  }
  // Has to name each hook this class implements; the mask is what declares them.
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(Hook::ModifyBeforeRetryLoop) | runtime_api::hook_bit(Hook::ModifyBeforeTransmit);
  }

 private:
  static runtime_api::HookResult stamp(runtime_api::RequestViewMut& view, std::string value) {
    // Appends instead of replacing, so stamps pile up and a request reused after an earlier
    // attempt would show an extra one.
    if (!view.request_mut().headers.append("x-stamp", std::move(value))) {
      return std::unexpected(types::text_error("append"));
    }
    return {};
  }
};

// Each retry starts from the request as the hooks before the retry loop
// left it, without what the attempt before it changed.
TEST(ForgixAttemptLoop, RetriesStartFromTheRequestBeforeTheFirstAttempt) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  // Two approvals and a refusal make three attempts, matching the three replies.
  setup.strategy = strategy({yes()}, {yes(), yes(), no()});
  setup.http = std::make_shared<ScriptedHttpClient>(
      clock, std::vector<Reply>{Reply::with(500, "busy"), Reply::with(500, "busy"), Reply{}});
  setup.extra = [](types::Layer&, runtime_api::RuntimeComponentsBuilder& components) {
    components.with_interceptor(runtime_api::SharedInterceptor::make<HeaderStamper>());
  };
  const TestOperation op = make_operation(setup);
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  ASSERT_TRUE(result);
  const auto requests = setup.http->requests();
  ASSERT_EQ(requests.size(), 3u);
  // One stamp from before the loop and one from the attempt itself. If a retry started from the
  // request the previous attempt had changed, "before-transmit" would appear twice in the second
  // request and three times in the third.
  EXPECT_EQ(requests[0],
            R"(GET http://127.0.0.1:9/path {"x-stamp": "before-retry-loop", "x-stamp": "before-transmit"} payload)");
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], requests[0]);
}

// A streamed body that nobody asked to load cannot be sent twice, so the strategy's approval of a
// retry after 3 s has no effect.
TEST(ForgixAttemptLoop, WithoutCheckpointOneAttemptOnly) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.streaming_request = true;
  setup.strategy = strategy({yes()}, {after(3)});
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(500, "busy")});
  const TestOperation op = make_operation(setup);
  LogCapture logs;
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  ASSERT_FALSE(result);
  // The caller still gets the 500 as a service error; the body that cannot be cloned shows up only
  // in the log.
  ASSERT_NE(result.error().as<runtime_api::SdkError<StatusError>::ServiceError>(), nullptr);
  EXPECT_EQ(setup.http->requests().size(), 1u);
  EXPECT_TRUE(logs.contains("request cannot be retried since the request body cannot be cloned"));
  // No sleeper on the clock means the three-second delay was never started.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The replies are all 200, yet the operation makes three attempts, because the strategy's retry
// answers are followed even after a success. Under V2_1 each approved retry is followed by another
// initial question, and by then the bag already counts the coming attempt: "retry#1" leads to
// "initial#2".
TEST(ForgixAttemptLoop, InitialRequestQuestionBeforeLaterAttemptsOnlyUnderV2_1) {
  const std::pair<runtime_api::RetrySpecVersion, std::vector<std::string>> cases[] = {
      {runtime_api::RetrySpecVersion::V2_0, {"initial#0", "retry#1", "retry#2", "retry#3"}},
      {runtime_api::RetrySpecVersion::V2_1,
       {"initial#0", "retry#1", "initial#2", "retry#2", "initial#3", "retry#3"}},
  };
  for (const auto& [version, questions] : cases) {
    SCOPED_TRACE(debug_text(version));
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    setup.strategy = strategy({yes()}, {yes(), yes(), no()});
    setup.extra = [version](types::Layer& layer, runtime_api::RuntimeComponentsBuilder&) {
      runtime_api::RetryConfig retry;
      retry.retry_spec = runtime_api::RetrySpec{version, {}, std::nullopt};
      layer.store_put(retry);
    };
    const TestOperation op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    ASSERT_TRUE(result);
    EXPECT_EQ(setup.strategy->questions(), questions);
  }
}

// The answer would come after 20 s but the attempt may take 10, so advancing by exactly 10 s ends
// it.
TEST(ForgixAttemptLoop, AttemptTimeoutIsRecordedAndSkipsThatAttemptsCompletionHooks) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.timeouts.operation_attempt_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(10));
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(200, "late", 20s)});
  const TestOperation op = make_operation(setup);
  Started<Result> run(io, op.invoke("/path"));
  run.advance(clock, 10s);
  ASSERT_TRUE(run.done());
  Result result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "request has timed out");
  EXPECT_EQ(result.error().source()->display(), "operation attempt timeout (single attempt) occurred after 10s");
  const auto hooks = setup.interceptor->hooks();
  // A timed-out attempt skips its two completion hooks, while those of the whole operation still
  // run.
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "modify_before_attempt_completion"), 0);
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "read_after_attempt"), 0);
  EXPECT_EQ(hooks.back(), "read_after_execution");
  // The timeout is still put to the strategy as a retry question, and the default script declines.
  EXPECT_EQ(setup.strategy->questions(), (std::vector<std::string>{"initial#0", "retry#1"}));
}

// The strategy refuses a retry but leaves a backoff of 5 s, and the operation has to wait it out
// before returning its success.
TEST(ForgixAttemptLoop, LongPollingBackoffIsSleptAndLeftEmpty) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  // Shared with the callback, so the copy made inside it can be examined after the run.
  auto backoff = std::make_shared<std::optional<runtime_api::LongPollingBackoff>>();
  ScriptedStrategy::Script script;
  script.on_retry = [backoff](const types::ConfigBag& cfg) {
    const auto* stored = cfg.load<runtime_api::LongPollingBackoff>();
    // ASSERT_NE returns from the enclosing function, which therefore has to return void, as this
    // callback does.
    ASSERT_NE(stored, nullptr);
    stored->set(types::Duration::from_secs(5));
    *backoff = *stored;
  };
  setup.strategy = std::make_shared<ScriptedStrategy>(std::move(script));
  setup.extra = [](types::Layer& layer, runtime_api::RuntimeComponentsBuilder&) {
    runtime_api::RetryConfig retry;
    retry.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_0, {}, true};
    layer.store_put(retry);
  };
  const TestOperation op = make_operation(setup);
  Started<Result> run(io, op.invoke("/path"));
  ASSERT_FALSE(run.done());
  // Four of the five seconds have passed, so the operation must still be waiting; the next second
  // completes it.
  run.advance(clock, 4s);
  ASSERT_FALSE(run.done());
  run.advance(clock, 1s);
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(run.get());
  ASSERT_TRUE(backoff->has_value());
  // The copy was taken while the 5 s were set, so finding it empty shows that it shares its slot
  // with the stored value and that the wait consumed it.
  EXPECT_EQ((*backoff)->take(), std::nullopt);
}

TEST(ForgixAttempt, NoHttpClientHaltsAndTheRequestIsGone) {
  Direct direct(strategy({yes()}, {no()}), false);
  // Starts as true so that the test also fails if the probe is never called at the hook.
  bool request_present = true;
  direct.interceptor->probe = [&](Hook hook, const runtime_api::HttpRequest* request, const runtime_api::HttpResponse*,
                                  const runtime_api::OutputOrError*) {
    if (hook == Hook::ReadAfterAttempt) request_present = request != nullptr;
  };
  InvokeError error = direct.run();
  ASSERT_NE(error.as<InvokeError::DispatchFailure>(), nullptr);
  // Two levels down: the outer source wraps the message text.
  const types::SdkError* source = error.source()->source();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->display().starts_with("No HTTP client was available to send this request."));
  EXPECT_FALSE(request_present);
}

TEST(ForgixAttempt, TheConnectorTakesTheRequestOutOfTheContext) {
  Direct direct(strategy({yes()}, {no()}));
  bool request_present = true;
  direct.interceptor->probe = [&](Hook hook, const runtime_api::HttpRequest* request, const runtime_api::HttpResponse*,
                                  const runtime_api::OutputOrError*) {
    // The last of these hooks to run decides the value, which is read after the attempt has
    // finished.
    if (hook == Hook::ReadAfterTransmit || hook == Hook::ReadAfterAttempt) request_present = request != nullptr;
  };
  const kelvo::platform::log::Span span;
  // Calls try_op directly because the outcome does not matter here; run() would finalize the
  // context and insist on an error.
  kelvo::platform::testing::run(direct.io,
                                try_op(direct.ctx, direct.cfg, *direct.components, runtime_api::StopPoint::None, span));
  // The connector got the whole request, and the context kept none of it.
  ASSERT_EQ(direct.http->requests().size(), 1u);
  // The space after the path shows that the URI ends there.
  EXPECT_TRUE(direct.http->requests()[0].starts_with("GET http://127.0.0.1:9/path ")) << direct.http->requests()[0];
  EXPECT_FALSE(request_present);
}

// Gives its chunks, then `failure` when there is one.
class ChunkStream final : public types::BodyStream {
 public:
  // The failure comes after the last chunk, so an empty chunk list with fail set fails on the
  // first poll.
  ChunkStream(std::vector<std::string> chunks, bool fail) : chunks_(std::move(chunks)), fail_(fail) {}
  // Always has an answer ready and ignores the waker. Once the chunks are used up, each further
  // poll repeats the error or the end.
  types::Poll<types::Frame> poll_frame(const types::Waker&) override {
    if (next_ < chunks_.size()) return types::Frame{kelvo::platform::bytes::Bytes::copy_from(chunks_[next_++])};
    if (fail_) return types::text_error("connection reset");
    return types::EndOfStream{};
  }

 private:
  std::vector<std::string> chunks_;
  bool fail_;
  std::size_t next_ = 0;
};

// Serializes every input to a PUT whose body fails after its first chunk.
class FailingBodySerializer final : public runtime_api::SerializeRequest {
 public:
  std::string debug() const override { return "FailingBodySerializer"; }
  std::expected<runtime_api::HttpRequest, types::BoxError> serialize_input(runtime_api::Input,
                                                                           types::ConfigBag&) const override {
    runtime_api::HttpRequest request{.method = "PUT", .uri = runtime_api::Uri::parse("/path").value(), .headers = {}};
    // Yields "pay" and then fails with "connection reset", so the error appears partway through
    // the loading.
    request.body = types::SdkBody::from_stream(std::make_unique<ChunkStream>(std::vector<std::string>{"pay"}, true));
    return request;
  }
};

// Loading happens before the strategy is consulted, so the failure leaves both the list of
// requests and the list of questions empty.
TEST(ForgixTryOp, ARequestedBodyThatFailsWhileLoadedHaltsBeforeAnyAttempt) {
  Direct direct(strategy({yes()}, {no()}));
  types::Layer layer("failing body");
  layer.store_put(runtime_api::SharedRequestSerializer::make<FailingBodySerializer>());
  layer.store_put(runtime_api::LoadedRequestBody{runtime_api::LoadedRequestBody::Requested{}});
  // Pushed on top of the layer from Direct's constructor, so this serializer is found in place of
  // PathSerializer.
  direct.cfg.push_shared_layer(std::move(layer).freeze());
  InvokeError error = direct.run();
  const types::SdkError* source = error.source();
  while (source && source->source()) source = source->source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->display(), "connection reset");
  EXPECT_TRUE(direct.http->requests().empty());
  EXPECT_TRUE(direct.strategy_->questions().empty());
}

TEST(ForgixAttempt, ResponseBodyIsReadIntoMemoryUpToTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fail;
    // Without a value no cap is stored in the config.
    std::optional<std::size_t> limit;
    std::string expected;  // the body, or the error's source
  };
  const Case cases[] = {
      {"good read", {"hel", "lo"}, false, std::nullopt, "hello"},
      {"body fails halfway", {"hel"}, true, std::nullopt, "connection reset"},
      {"over the cap", {"hel", "lo"}, false, 4, "response body exceeded 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    // The case is captured by value, and each call builds a new stream from its chunks.
    setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::made([c] {
      runtime_api::HttpResponse response;
      response.body = types::SdkBody::from_stream(std::make_unique<ChunkStream>(c.chunks, c.fail));
      return response;
    })});
    const auto limit = c.limit;
    setup.extra = [limit](types::Layer& layer, runtime_api::RuntimeComponentsBuilder&) {
      if (limit) layer.store_put(MaxResponseBodyBytes{*limit});
    };
    std::optional<std::string> seen_body;
    bool saw_error = false;
    setup.interceptor->probe = [&](Hook hook, const runtime_api::HttpRequest*, const runtime_api::HttpResponse* response,
                                   const runtime_api::OutputOrError* outcome) {
      if (hook != Hook::ReadAfterDeserialization) return;
      // bytes() is null while the body is a stream, so a value here shows that the body had been
      // loaded by the time the hook ran.
      if (response->body.bytes()) seen_body = std::string(response->body.bytes()->view());
      saw_error = outcome && !outcome->has_value();
    };
    const TestOperation op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    // The actual result picks the branch, and the text tells the cases apart: a success where an
    // error was due fails the comparison with c.expected.
    if (result) {
      EXPECT_EQ(*result, c.expected);
      EXPECT_EQ(seen_body, c.expected);
      continue;
    }
    ASSERT_NE(result.error().as<runtime_api::SdkError<StatusError>::ResponseError>(), nullptr);
    EXPECT_EQ(result.error().source()->display(), c.expected);
    // The hook after deserialization runs on a failed read too, and it is shown the error.
    EXPECT_TRUE(saw_error);
  }
}

// Resolves to a new port on every call and notes whether it was given the identity.
class CountingEndpoint final : public runtime_api::EndpointResolver {
 public:
  std::string debug() const override { return "CountingEndpoint"; }
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams& params, const kelvo::platform::log::Span&) const override {
    // Overwritten on each call, so it reports on the latest one.
    with_identity = params.get_property<runtime_api::Identity>() != nullptr;
    types::Endpoint endpoint;
    // Counted up before use: the first call gives port 1 and the second port 2, which makes the
    // number of resolutions visible in the URI.
    endpoint.url = "http://127.0.0.1:" + std::to_string(++calls);
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(std::move(endpoint));
  }
  // Mutable because resolve_endpoint is const. The test keeps its own shared_ptr to the resolver
  // to read these.
  mutable int calls = 0;
  mutable bool with_identity = false;
};

// A 500 and a retry give two attempts, which have to go to ports 1 and 2; one shared resolution
// would send both to port 1.
TEST(ForgixAttempt, MarkedOperationsResolveTheEndpointPerAttemptWithTheIdentity) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.strategy = strategy({yes()}, {yes(), no()});
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(500, "busy"), Reply{}});
  auto resolver = std::make_shared<CountingEndpoint>();
  setup.extra = [resolver](types::Layer& layer, runtime_api::RuntimeComponentsBuilder& components) {
    // This entry in the config marks the operation for endpoint resolution within each attempt.
    layer.store_put(auth::AuthSchemeAndEndpointOrchestrationV2{});
    components.with_endpoint_resolver(runtime_api::SharedEndpointResolver(resolver));
  };
  const TestOperation op = make_operation(setup);
  ASSERT_TRUE(kelvo::platform::testing::run(io, op.invoke("/path")));
  const auto requests = setup.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET http://127.0.0.1:1/path ")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET http://127.0.0.1:2/path ")) << requests[1];
  EXPECT_TRUE(resolver->with_identity);
}

// What a resolver's finalize_params adds to the parameters.
struct Region {
  // Becomes the first part of the host name in the resolved URL.
  std::string name;
  friend std::string debug_text(const Region& region) { return "Region(" + region.name + ")"; }
};

// Adds a Region to the parameters, or refuses them, and resolves to the
// region it finds there.
class FinalizingEndpoint final : public runtime_api::EndpointResolver {
 public:
  explicit FinalizingEndpoint(bool refuse) : refuse_(refuse) {}
  std::string debug() const override { return "FinalizingEndpoint"; }
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams& params, const kelvo::platform::log::Span&) const override {
    const auto* region = params.get_property<Region>();
    types::Endpoint endpoint;
    // Without the property the host is "nowhere.test", so a skipped finalize_params would show up
    // in the recorded request.
    endpoint.url = "http://" + (region ? region->name : std::string("nowhere")) + ".test";
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(std::move(endpoint));
  }
  // Has to run before resolve_endpoint, which looks the Region up by its type. On refusal the
  // parameters are left as they were.
  std::expected<void, types::BoxError> finalize_params(runtime_api::EndpointResolverParams& params) const override {
    if (refuse_) return std::unexpected(types::text_error("region unknown"));
    params.set_property(Region{"eu-west-9"});
    return {};
  }

 private:
  bool refuse_;
};

// The accepted case proves the order by its host, eu-west-9.test; the refused case has to fail as
// a dispatch failure with nothing sent.
TEST(ForgixAttempt, TheResolverSeesTheParametersItFinalizedAndARefusalHalts) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "finalized");
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    setup.extra = [refuse](types::Layer& layer, runtime_api::RuntimeComponentsBuilder& components) {
      layer.store_put(auth::AuthSchemeAndEndpointOrchestrationV2{});
      components.with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<FinalizingEndpoint>(refuse));
    };
    const TestOperation op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    const auto requests = setup.http->requests();
    if (!refuse) {
      ASSERT_TRUE(result);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].starts_with("GET http://eu-west-9.test/path ")) << requests[0];
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().as<runtime_api::SdkError<StatusError>::DispatchFailure>(), nullptr);
    // The first source wraps the resolver's own error, which is one level further down.
    const types::SdkError* source = result.error().source()->source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->display(), "region unknown");
    EXPECT_TRUE(requests.empty());
  }
}

// The "read HTTP response body" record's response field.
std::optional<std::string> logged_body(bool sensitive) {
  // Runs one operation that returns a fixed body and gives back what was logged of it. Nothing is
  // returned if the operation fails or if no such record with exactly one field exists.
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(200, "secret-token")});
  setup.extra = [sensitive](types::Layer& layer, runtime_api::RuntimeComponentsBuilder&) {
    if (sensitive) layer.store_put(runtime_api::SensitiveOutput{});
  };
  const TestOperation op = make_operation(setup);
  LogCapture logs;
  if (!kelvo::platform::testing::run(io, op.invoke("/path"))) return std::nullopt;
  for (const auto& line : logs.lines()) {
    if (line.message == "read HTTP response body" && line.fields.size() == 1) return line.fields[0].value;
  }
  return std::nullopt;
}

// Compared as a whole with the logged field, so the wording has to match exactly.
constexpr std::string_view kRedacted = "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true";

TEST(ForgixAttempt, ResponseBodyLogShowsOnlyBodiesThatAreNotSensitive) {
  const auto shown = logged_body(false);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("secret-token"), std::string::npos);
  // An empty optional is unequal to the text, so a missing log record fails this check too.
  EXPECT_EQ(logged_body(true), kRedacted);
  // The block runs in a child process, so the changed environment variable does not reach the
  // other tests. The child reports through its exit code, where 0 means that the logged value was
  // not the redaction text.
  EXPECT_EXIT(
      {
        ::setenv("LOG_SENSITIVE_BODIES", "true", 1);
        std::_Exit(logged_body(true) == kRedacted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::orchestrator::testing
