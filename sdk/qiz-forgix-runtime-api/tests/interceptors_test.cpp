/*
 * Exercises the interceptor runner and the context it works on, mostly by comparing text. Recorder
 * interceptors append "label.hook" to a list they share with a HookRun, which supplies the
 * context, config and components for a run; the table cases then fold outcome, recorded calls and
 * captured log records into one string. Later tests drive the context itself through failures and
 * phase changes and compare its log records, and the death test reads values that aren't there. A
 * LogCapture has to exist before the calls whose records a test wants.
 */
#include "sdk/qiz-forgix-runtime-api/interceptors.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"

namespace qiz::forgix::runtime_api {
namespace {

using kelvo::platform::testing::LogCapture;
namespace log = kelvo::platform::log;

// Display and debug texts differ on purpose: for "A failed" they are "A failed" and "Failed(A
// failed)", so an expected log line shows which of the two went where.
struct Failed {
  std::string what;
  std::string to_string() const { return what; }
  friend std::string debug_text(const Failed& failed) { return "Failed(" + failed.what + ")"; }
};

// Records every hook called on it, under its name, and fails when told to.
class Recorder : public Intercept {
 public:
  // The default mask has all 32 bits set, so a Recorder is called for every hook unless a test
  // narrows it. Several recorders can be given the same list, which then holds their calls in the
  // order they were made.
  Recorder(std::string label, std::shared_ptr<std::vector<std::string>> calls, bool fails = false,
           std::uint32_t hooks = 0xFFFFFFFF)
      : label_(std::move(label)), calls_(std::move(calls)), fails_(fails), hooks_(hooks) {}

  std::string debug() const override { return "Recorder"; }
  std::string_view name() const override { return label_; }
  // Reports the mask from the constructor, not what the class really overrides, so a test can
  // announce fewer hooks than are implemented and see the runner skip the rest.
  std::uint32_t overridden_hooks() const override { return hooks_; }

  // The overrides ignore their views and pass their own Hook value to record(), so the recorded
  // text tells which virtual function the runner reached. A new hook needs an override here with
  // its matching value, or its calls go unrecorded.
  HookResult read_before_execution(ReadInputView, Bag&) const override { return record(Hook::ReadBeforeExecution); }
  HookResult modify_before_serialization(InputViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeSerialization);
  }
  HookResult read_before_serialization(ReadInputView, const Components&, Bag&) const override {
    return record(Hook::ReadBeforeSerialization);
  }
  HookResult read_after_serialization(ReadRequestView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterSerialization);
  }
  HookResult modify_before_retry_loop(RequestViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeRetryLoop);
  }
  HookResult read_before_attempt(ReadRequestView, const Components&, Bag&) const override {
    return record(Hook::ReadBeforeAttempt);
  }
  HookResult modify_before_signing(RequestViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeSigning);
  }
  HookResult read_before_signing(ReadRequestView, const Components&, Bag&) const override {
    return record(Hook::ReadBeforeSigning);
  }
  HookResult read_after_signing(ReadRequestView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterSigning);
  }
  HookResult modify_before_transmit(RequestViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeTransmit);
  }
  HookResult read_before_transmit(ReadRequestView, const Components&, Bag&) const override {
    return record(Hook::ReadBeforeTransmit);
  }
  HookResult read_after_transmit(ReadResponseView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterTransmit);
  }
  HookResult modify_before_deserialization(ResponseViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeDeserialization);
  }
  HookResult read_before_deserialization(ReadResponseView, const Components&, Bag&) const override {
    return record(Hook::ReadBeforeDeserialization);
  }
  HookResult read_after_deserialization(ReadOutputView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterDeserialization);
  }
  HookResult modify_before_attempt_completion(CompletionViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeAttemptCompletion);
  }
  HookResult read_after_attempt(ReadCompletionView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterAttempt);
  }
  HookResult modify_before_completion(CompletionViewMut, const Components&, Bag&) const override {
    return record(Hook::ModifyBeforeCompletion);
  }
  HookResult read_after_execution(ReadCompletionView, const Components&, Bag&) const override {
    return record(Hook::ReadAfterExecution);
  }

 private:
  // Const like the hooks that call it; the list can still grow because it's reached through a
  // pointer.
  HookResult record(Hook hook) const {
    // Recorded before the failure check, so a hook that fails still shows up in the list.
    calls_->push_back(label_ + "." + std::string(hook_name(hook)));
    if (fails_) return std::unexpected(types::box_error(Failed{label_ + " failed"}));
    return {};
  }

  std::string label_;
  // Shared with the test, which reads the list after the runner has called interceptors it holds
  // as const.
  std::shared_ptr<std::vector<std::string>> calls_;
  bool fails_;
  std::uint32_t hooks_;
};

// Implements no hook and keeps the default hook set.
struct Bystander final : Intercept {
  std::string debug() const override { return "Bystander"; }
  std::string_view name() const override { return "Bystander"; }
};

// A type of its own, so that DisabledInterceptorMarker<Marked> names these interceptors and not
// plain Recorders.
struct Marked final : Recorder {
  using Recorder::Recorder;
};

// One operation's worth of state for running hooks.
struct HookRun {
  // Sets input, request and response up front, so the hooks can be run one after another without
  // moving the context through its phases. No output is set; the interceptors used here never read
  // their views, so the output and completion views can still be handed to them.
  HookRun() : context(Input::erase(std::string("input"))) {
    context.set_request(HttpRequest{"GET", *Uri::parse("/"), {}});
    context.set_response(HttpResponse{});
  }

  // Runs every hook in order; the texts of the failures, "ok" for successes.
  std::vector<std::string> every_hook(std::span<const SharedInterceptor> list) {
    const Interceptors runner(list);
    std::vector<std::expected<void, InterceptorError>> results;
    // The first hook has an entry point of its own: it takes no components, and its flag selects
    // the wording of the run's log record. The order from here on is the order in which calls are
    // recorded, which the first and last entries of the all-bits case depend on.
    results.push_back(runner.read_before_execution(false, ReadInputView(context), cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeSerialization>(InputViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadBeforeSerialization>(ReadInputView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterSerialization>(ReadRequestView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeRetryLoop>(RequestViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadBeforeAttempt>(ReadRequestView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeSigning>(RequestViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadBeforeSigning>(ReadRequestView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterSigning>(ReadRequestView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeTransmit>(RequestViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadBeforeTransmit>(ReadRequestView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterTransmit>(ReadResponseView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeDeserialization>(ResponseViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadBeforeDeserialization>(ReadResponseView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterDeserialization>(ReadOutputView(context), components, cfg));
    results.push_back(
        runner.run_hook<Hook::ModifyBeforeAttemptCompletion>(CompletionViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterAttempt>(ReadCompletionView(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ModifyBeforeCompletion>(CompletionViewMut(context), components, cfg));
    results.push_back(runner.run_hook<Hook::ReadAfterExecution>(ReadCompletionView(context), components, cfg));
    std::vector<std::string> texts;
    // Keeps just the error's own text, without its source, which is enough to tell success from
    // failure.
    for (const auto& result : results) texts.push_back(result ? "ok" : result.error().to_string());
    return texts;
  }

  // Runs a single hook and appends the text of the failure's source, as in "C read_before_transmit
  // interceptor encountered an error: C failed". The source is dereferenced unchecked, so the
  // interceptors in the list must fail with a boxed error, as record() does.
  std::string read_before_transmit(std::span<const SharedInterceptor> list) {
    auto result = Interceptors(list).run_hook<Hook::ReadBeforeTransmit>(ReadRequestView(context), components, cfg);
    if (result) return "ok";
    return result.error().to_string() + ": " + result.error().source()->display();
  }

  InterceptorContext context;
  types::ConfigBag cfg;
  // Stub parts are enough, since no interceptor here uses the components it's given.
  RuntimeComponents components{testing::stub_parts()};
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // The separator goes in once there is text before it, so {"x", "y"} gives "x y" and an empty
  // list gives "", which is how "calls= checks=0" comes about.
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// The runner's records: level initial, then the message.
std::string runner_logs(const LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    // Filters by target so that records from other code, such as the context, can't disturb the
    // expected text.
    if (line.target != "qiz_forgix_runtime::client::interceptors") continue;
    // Trace becomes "T:" and any other level "D:".
    lines.push_back(std::string(line.level == log::Level::Trace ? "T:" : "D:") + line.message);
  }
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : " | ") + line;
  return out;
}

// Each case reduces its whole outcome to one string, so a single comparison covers results, calls
// and logs together.
struct RunnerCase {
  std::string name;
  std::function<std::string(HookRun&)> run;
  std::string expected;
};

TEST(ForgixInterceptors, RunnerEdgeCases) {
  const RunnerCase cases[] = {
      {"an empty list still logs its run",
       [](HookRun& run) {
         // The records about a run starting are at trace level, so a capture at "debug" would miss
         // them.
         LogCapture logs("trace");
         auto result =
             Interceptors({}).run_hook<Hook::ReadAfterSigning>(ReadRequestView(run.context), run.components, run.cfg);
         // Passing true gives the record the word "operation", which the run_hook record before it
         // lacks.
         auto first = Interceptors({}).read_before_execution(true, ReadInputView(run.context), run.cfg);
         return std::string(result && first ? "ok" : "failed") + " | " + runner_logs(logs);
       },
       "ok | T:running `read_after_signing` interceptors | T:running operation `read_before_execution` interceptors"},
      {"a clear bit skips the interceptor before its enable check",
       [](HookRun& run) {
         // Counts how often the enable check is asked. The check itself answers true, so if the
         // runner got that far, both the counter and the call list would show it.
         auto checks = std::make_shared<int>(0);
         auto check = std::make_shared<const SharedInterceptor::EnableCheck>(
             [checks](const types::ConfigBag&) { return ++*checks, true; });
         // The mask holds the ReadAfterSigning bit alone while the case runs ReadBeforeTransmit,
         // so the runner has to pass over the interceptor on the mask.
         const std::vector list{SharedInterceptor(
             std::make_shared<const Recorder>("R", run.calls, false, hook_bit(Hook::ReadAfterSigning)), check)};
         // Runs in a statement of its own because the operands of + have no fixed order: inlined
         // below, the list and counter could be read before the hook has run.
         const std::string outcome = run.read_before_transmit(list);
         return outcome + " calls=" + joined(*run.calls) + " checks=" + std::to_string(*checks);
       },
       "ok calls= checks=0"},
      {"every hook of an all-bits interceptor is called; unimplemented ones succeed",
       [](HookRun& run) {
         // R claims and implements all hooks, while Bystander inherits every implementation. The
         // 19 hooks run give 19 recorded calls, all from R, so Bystander shows up just in the
         // results, which would contain a failure if an inherited hook returned one.
         const std::vector list{SharedInterceptor::make<Recorder>("R", run.calls),
                                SharedInterceptor::make<Bystander>()};
         const auto results = run.every_hook(list);
         const bool all_ok = std::ranges::all_of(results, [](const auto& r) { return r == "ok"; });
         return std::string(all_ok ? "all ok" : "failed") + " " + std::to_string(run.calls->size()) +
                " first=" + run.calls->front() + " last=" + run.calls->back();
       },
       "all ok 19 first=R.read_before_execution last=R.read_after_execution"},
      {"disable marker set, unset, absent; a permanent interceptor",
       [](HookRun& run) {
         // Both entries are of type Marked and differ in how they're wrapped, so the marker's
         // effect on M can be compared with the permanent P.
         const std::vector list{SharedInterceptor::make<Marked>("M", run.calls),
                                SharedInterceptor::permanent(std::make_shared<const Marked>("P", run.calls))};
         std::string out;
         // With the marker stored, M is left out and P still runs.
         run.cfg.interceptor_state().store_put(DisabledInterceptorMarker<Marked>{});
         run.read_before_transmit(list);
         // Takes the calls and leaves an empty list behind, so the next round doesn't repeat them.
         out += "set:" + joined(std::exchange(*run.calls, {}));
         // Builds a bag whose lower layer stores the marker and whose upper layer unsets it. The
         // push order matters: the later layer hides the earlier one, so M runs again although the
         // marker is still present below.
         types::Layer unset("unset");
         unset.unset<DisabledInterceptorMarker<Marked>>();
         types::ConfigBag shadowed;
         shadowed.push_shared_layer(
             std::move(types::Layer("set").store_put(DisabledInterceptorMarker<Marked>{})).freeze());
         shadowed.push_shared_layer(std::move(unset).freeze());
         // The helper passes run.cfg to the runner, so the layered bag has to take its place
         // there.
         std::swap(run.cfg, shadowed);
         run.read_before_transmit(list);
         out += " unset:" + joined(std::exchange(*run.calls, {}));
         // A fresh bag has never held the marker in any layer, the third way in which M stays
         // enabled.
         run.cfg = types::ConfigBag();
         run.read_before_transmit(list);
         return out + " absent:" + joined(*run.calls);
       },
       "set:P.read_before_transmit unset:M.read_before_transmit P.read_before_transmit "
       "absent:M.read_before_transmit P.read_before_transmit"},
      {"the last failure comes back, earlier ones are logged once, all run",
       [](HookRun& run) {
         // A capture at "debug" leaves out the trace record of the run starting, so the logged
         // failure is the one line expected.
         LogCapture logs("debug");
         // A and C fail and B, between them, succeeds. All three are called, C's error is
         // returned, and A's is logged at the point where a later failure replaces it, so C's own
         // text doesn't appear in the log.
         const std::vector list{SharedInterceptor::make<Recorder>("A", run.calls, true),
                                SharedInterceptor::make<Recorder>("B", run.calls),
                                SharedInterceptor::make<Recorder>("C", run.calls, true)};
         const std::string outcome = run.read_before_transmit(list);
         return outcome + " | " + joined(*run.calls) + " | " + runner_logs(logs);
       },
       "C read_before_transmit interceptor encountered an error: C failed | A.read_before_transmit "
       "B.read_before_transmit C.read_before_transmit | D:A::read_before_transmit: A failed (Failed(A failed))"},
  };
  for (const auto& c : cases) {
    // A new HookRun for each case keeps recorded calls and config markers from reaching the next
    // one.
    HookRun run;
    EXPECT_EQ(c.run(run), c.expected) << c.name;
  }
}

// The context's records: level initial, then the message.
std::vector<std::string> context_logs(const LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    // The context logs under a different target from the runner, so the two helpers never pick up
    // each other's records.
    if (line.target != "qiz_forgix_runtime_api::client::interceptors::context") continue;
    const char* level = line.level == log::Level::Error ? "E:" : line.level == log::Level::Debug ? "D:" : "T:";
    lines.push_back(level + line.message);
  }
  return lines;
}

// Boxes the text as an error of kind Other, whose debug form, for "first", is OrchestratorError {
// kind: Other { source: Failed(first) } }.
OrchestratorError other(std::string what) {
  return OrchestratorError::other(types::box_error(Failed{std::move(what)}));
}

// Fails a context twice, with a phase change in between. The first failure replaces an ordinary
// output and logs the transition to failure; the second finds an error already there, logs that
// error as thrown away and doesn't log another transition.
TEST(ForgixInterceptors, FailKeepsOnlyTheNewestError) {
  HookRun run;
  LogCapture logs("trace");
  // Starts from a successful output, to show that a failure replaces it without the error-level
  // record, which is kept for losing an earlier error.
  run.context.set_output_or_error(Output::erase(7));
  run.context.fail(other("first"), {});
  EXPECT_TRUE(run.context.is_failed());
  // Entering the next phase leaves the stored error in place, so the second failure still finds
  // it.
  run.context.enter_serialization_phase({});
  run.context.fail(other("second"), {});
  ASSERT_TRUE(run.context.is_failed());
  EXPECT_EQ(debug_text(run.context.output_or_error()->error()),
            "OrchestratorError { kind: Other { source: Failed(second) } }");
  EXPECT_EQ(context_logs(logs),
            (std::vector<std::string>{
                "T:orchestrator is transitioning to the 'failure' phase from the 'BeforeSerialization' phase",
                "D:entering 'serialization' phase",
                "E:orchestrator context received an error but one was already present; Throwing away previous "
                "error: OrchestratorError { kind: Other { source: Failed(first) } }"}));
}

// Six steps lead through the seven phases. The phase is read at both ends, and the log records
// stand for the steps between, so a skipped or reordered step shows up as a wrong line.
TEST(ForgixInterceptors, PhasesAdvanceInOrder) {
  HookRun run;
  LogCapture logs("debug");
  EXPECT_EQ(run.context.phase(), Phase::BeforeSerialization);
  run.context.enter_serialization_phase({});
  run.context.enter_before_transmit_phase({});
  run.context.enter_transmit_phase({});
  run.context.enter_before_deserialization_phase({});
  run.context.enter_deserialization_phase({});
  run.context.enter_after_deserialization_phase({});
  EXPECT_EQ(run.context.phase(), Phase::AfterDeserialization);
  EXPECT_EQ(context_logs(logs), (std::vector<std::string>{
                                    "D:entering 'serialization' phase", "D:entering 'before transmit' phase",
                                    "D:entering 'transmit' phase", "D:entering 'before deserialization' phase",
                                    "D:entering 'deserialization' phase", "D:entering 'after deserialization' phase"}));
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the forking
// away from threads that other tests may start.
TEST(ForgixInterceptorsDeathTest, ViewsRequireTheirValues) {
  struct Case {
    std::function<void(InterceptorContext&)> access;
    const char* text;
  };
  const Case cases[] = {
      {[](InterceptorContext& c) { (void)ReadInputView(c).input(); }, "`input` wasn't set"},
      {[](InterceptorContext& c) { (void)ReadRequestView(c).request(); }, "`request` wasn't set"},
      {[](InterceptorContext& c) { (void)RequestViewMut(c).request_mut(); }, "`request_mut` wasn't set"},
      {[](InterceptorContext& c) { (void)ReadResponseView(c).response(); }, "`response` wasn't set"},
      {[](InterceptorContext& c) { (void)ResponseViewMut(c).response_mut(); }, "`response_mut` wasn't set"},
  };
  for (const auto& c : cases) {
    // Taking the input leaves the context with no input, request or response, so one setup serves
    // all five accessors. Building the view is allowed; it's reading the missing value that ends
    // the process.
    InterceptorContext context(Input::erase(1));
    (void)context.take_input();
    // EXPECT_DEATH runs the access in a child process and matches the text as a regular expression
    // against its stderr, so the test itself carries on with the next case.
    EXPECT_DEATH(c.access(context), std::string(c.text) + " in the underlying interceptor context. This is a bug.");
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
