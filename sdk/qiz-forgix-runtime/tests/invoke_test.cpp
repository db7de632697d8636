/*
 * Drives whole invocations through the orchestrator against a scripted HTTP client on a manual
 * clock, and checks the outcome, the hooks that ran and the requests sent. Each test adjusts an
 * OperationSetup and then hands it to make_operation, so changes to replies, plugins, timeouts or
 * the interceptor come before that call. The setup stays in scope because its interceptor and
 * client record what happened. Timeout cases start the operation and move the clock by hand; the
 * other tests run it to completion in one call.
 */
#include "sdk/qiz-forgix-runtime/client/orchestrator/invoke.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

namespace qiz::forgix::runtime::client::orchestrator::testing {
namespace {

using namespace std::chrono_literals;
using runtime_api::TimeoutSetting;
using Result = std::expected<std::string, runtime_api::SdkError<StatusError>>;

// Advances the clock by 20 s while the plugins are applied.
class SlowPlugin final : public runtime_api::RuntimePlugin {
 public:
  explicit SlowPlugin(kelvo::platform::async::ManualClock& clock) : clock_(&clock) {}
  std::string debug() const override { return "SlowPlugin"; }
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> runtime_components(
      const runtime_api::RuntimeComponentsBuilder&) const override {
    // The jump happens inside this synchronous call, with no sleep to wait on. The empty builder
    // adds no components, so elapsed time is the plugin's only effect.
    clock_->advance(20s);
    return runtime_api::RuntimeComponentsBuilder::empty();
  }

 private:
  kelvo::platform::async::ManualClock* clock_;
};

struct TimeoutCase {
  const char* name;
  std::optional<std::chrono::seconds> operation_timeout;
  std::chrono::seconds body;
  bool slow_plugin;
  // Time advanced after the start, in one step.
  std::chrono::seconds advance;
  bool times_out;
};

void run_timeout_case(const TimeoutCase& c) {
  SCOPED_TRACE(c.name);
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(200, "ok", c.body)});
  if (c.operation_timeout) setup.timeouts.operation_timeout = TimeoutSetting::set({std::uint64_t(c.operation_timeout->count()), 0});
  if (c.slow_plugin) setup.more_plugins.push_back(runtime_api::SharedRuntimePlugin::make<SlowPlugin>(clock));
  const TestOperation op = make_operation(setup);

  Started<Result> run(io, op.invoke("/path"));
  // Proves the operation is really waiting on the clock; an early finish would make the race below
  // meaningless.
  ASSERT_FALSE(run.done());
  // One jump rather than small steps lets the body and the timer fall due together, which the tie
  // case depends on.
  run.advance(clock, c.advance);
  ASSERT_TRUE(run.done());
  Result result = run.get();
  if (!c.times_out) {
    ASSERT_TRUE(result) << debug_text(result.error());
    EXPECT_EQ(*result, "ok");
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "request has timed out");
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_EQ(result.error().source()->display(), "operation timeout (all attempts including retries) occurred after 30s");
  const auto hooks = setup.interceptor->hooks();
  // A timeout ends the invocation before its completion hooks, so both counts are zero. A failing
  // first hook behaves differently: both still run after it.
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "modify_before_completion"), 0);
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "read_after_execution"), 0);
}

// On a tie at 30 s the body wins. In the plugin case the clock moves 20 s + 15 s = 35 s in total,
// past the 30 s limit, yet the call succeeds: counting the plugin time would leave 10 s for a 15 s
// body. A 40 s body fails at 30 s with the limit set, and finishes when no limit is set.
TEST(ForgixInvoke, OperationTimeoutRacesTheBody) {
  const TimeoutCase cases[] = {
      {"body and timer finish at the same instant", 30s, 30s, false, 30s, false},
      {"time spent applying plugins is not counted", 30s, 15s, true, 15s, false},
      {"operation timeout", 30s, 40s, false, 30s, true},
      {"timeout unset", std::nullopt, 40s, false, 40s, false},
  };
  for (const TimeoutCase& c : cases) run_timeout_case(c);
}

// Fails the operation's final check.
class FailingValidator final : public runtime_api::ConfigValidator {
 public:
  std::string debug() const override { return "FailingValidator"; }
  runtime_api::ValidationResult validate_final_config(const runtime_api::RuntimeComponents&,
                                                      const types::ConfigBag&) const override {
    return std::unexpected(types::text_error("plugin is broken"));
  }
};

TEST(ForgixInvoke, FailingPluginIsAConstructionFailureWithItsError) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.extra = [](types::Layer&, runtime_api::RuntimeComponentsBuilder& components) {
    components.with_config_validator(runtime_api::SharedConfigValidator::make<FailingValidator>());
  };
  const TestOperation op = make_operation(setup);
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<runtime_api::SdkError<StatusError>::ConstructionFailure>(), nullptr);
  EXPECT_EQ(result.error().source()->display(), "plugin is broken");
  // Both orders are accepted: validation may fail before any hook or just after the first. What
  // must not appear is a later hook, or a request.
  EXPECT_TRUE(setup.interceptor->hooks().empty() || setup.interceptor->hooks() == std::vector<std::string>{"read_before_execution"});
  EXPECT_TRUE(setup.http->requests().empty());
}

TEST(ForgixInvoke, FailingReadBeforeExecutionStillRunsTheCompletionHooks) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  // The bit names the hook that returns an error; the interceptor still records it, so it appears
  // in the list below.
  setup.interceptor = std::make_shared<RecordingInterceptor>(runtime_api::hook_bit(runtime_api::Hook::ReadBeforeExecution));
  const TestOperation op = make_operation(setup);
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<runtime_api::SdkError<StatusError>::ConstructionFailure>(), nullptr);
  // The exact list matters: hooks between the first and the completion pair are skipped, while
  // completion still runs for the failure.
  EXPECT_EQ(setup.interceptor->hooks(),
            (std::vector<std::string>{"read_before_execution", "modify_before_completion", "read_after_execution"}));
  EXPECT_TRUE(setup.http->requests().empty());
}

TEST(ForgixInvoke, ModelledErrorIsAServiceErrorWithTheTypedErrorAndTheRawResponse) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(404, "missing")});
  const TestOperation op = make_operation(setup);
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  ASSERT_FALSE(result);
  // The cast gives null for another kind of error, so the assert guards the dereferences. The 404
  // is checked in the typed error and again in the raw response, whose body stays readable after
  // the error was parsed.
  const auto* service = result.error().as<runtime_api::SdkError<StatusError>::ServiceError>();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->source.status, 404);
  EXPECT_EQ(service->raw.status, 404);
  EXPECT_EQ(service->raw.body.bytes()->view(), "missing");
}

TEST(ForgixInvoke, BeforeTransmitLeavesTheSignedRequestUnsent) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  const TestOperation op = make_operation(setup);
  // Calls the orchestrator directly, since a stop point yields the invocation's context instead of
  // a finished result. The input is type-erased, so nothing here checks at compile time that a
  // std::string is what the operation expects.
  auto ctx = kelvo::platform::testing::run(
      io, invoke_with_stop_point("test-service", "get", runtime_api::Input::erase(std::string("/path")),
                                 op.runtime_plugins(), runtime_api::StopPoint::BeforeTransmit));
  ASSERT_TRUE(ctx);
  ASSERT_NE(ctx->request(), nullptr);
  EXPECT_EQ(ctx->request()->uri.as_str(), "http://127.0.0.1:9/path");
  EXPECT_EQ(ctx->output_or_error(), nullptr);
  EXPECT_TRUE(setup.http->requests().empty());
  // Stopping early leaves no output or error, which finalize treats as a fatal broken
  // precondition. The death test runs the move in a child process, so this process's ctx stays
  // intact.
  EXPECT_DEATH((void)std::move(*ctx).finalize(), "output_or_error must always be set before finalize is called.");
}

// "invoke" sits in the caller's span, and the steps' spans in "invoke".
TEST(ForgixInvoke, TheCallersSpanHoldsEveryStepOfTheInvocation) {
  namespace log = kelvo::platform::log;
  const kelvo::platform::testing::LogCapture logs("trace");
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  const TestOperation op = make_operation(setup);
  const log::Span caller(log::Level::Debug, "test", "caller", {{"call", "1"}});
  ASSERT_TRUE(kelvo::platform::testing::run(io, op.invoke("/path", caller)));

  using Names = std::vector<std::string>;
  // Finds the first captured line in one of two ways: by message prefix when `field` is empty,
  // otherwise by the presence of that field, ignoring `message`.
  const auto written = [&](std::string_view message, std::string_view field = "") {
    for (const auto& line : logs.lines()) {
      const bool has_field =
          std::ranges::any_of(line.fields, [&](const log::Field& each) { return each.name == field; });
      if (field.empty() ? line.message.starts_with(message) : has_field) return line;
    }
    ADD_FAILURE() << "nothing written: " << message << field;
    return kelvo::platform::testing::LogCapture::Line{};
  };
  EXPECT_EQ(written("timeout settings for this operation").span_names(),
            (Names{"caller", "invoke", "apply_configuration"}));
  EXPECT_EQ(written("beginning attempt #1").span_names(), (Names{"caller", "invoke", "try_op"}));
  const auto components = written("", "runtime_components");
  EXPECT_EQ(components.span_names(), (Names{"caller", "invoke"}));
  EXPECT_TRUE(components.fields.front().value.starts_with("RuntimeComponents { auth_scheme_option_resolver: "))
      << components.fields.front().value;
  EXPECT_NE(components.fields.front().value.find("RecordingInterceptor"), std::string::npos);

  // The components line was written directly under "invoke", so its span handle is that span and
  // gives access to the fields set on it.
  const log::Span invoke_span = components.span;
  ASSERT_TRUE(invoke_span);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : invoke_span.fields()) fields.emplace_back(field.name, field.value);
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{{"rpc.service", "test-service"}, {"rpc.method", "get"}}));
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::orchestrator::testing
