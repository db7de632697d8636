/*
 * A test fills an OperationSetup, passes it to make_operation and invokes the result; the
 * operation then calls back into the scripted strategy, interceptor and HTTP client. These are
 * held by shared_ptr, so the test keeps its own handle and reads their records of questions, hooks
 * and requests. The interfaces they implement are const, so the records are mutable and guarded by
 * a mutex. Work that has to wait for time is wrapped in Started, which runs it to its first wait
 * and then goes on as the ManualClock is advanced.
 */
#pragma once

// Test parts of an operation: a scripted retry strategy, a recording
// interceptor, a scripted connector on a manual clock, and the plugin that
// installs them over the defaults.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_strategy.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::runtime::client::orchestrator::testing {

using kelvo::platform::Awaitable;
using runtime_api::ShouldAttempt;
using runtime_api::ShouldAttemptResult;

// The modelled error of the test operation: the status of a non-2xx answer.
struct StatusError {
  std::uint16_t status;
  std::string to_string() const { return "status " + std::to_string(status); }
  friend std::string debug_text(const StatusError& error) { return "StatusError(" + std::to_string(error.status) + ")"; }
};
// The returned reference has to outlive the call, so one static error serves all values; its text
// is a plain "status" without the number.
inline const types::SdkError& as_sdk_error(const StatusError&) {
  static const auto boxed = types::text_error("status");
  return *boxed;
}
inline types::BoxError into_box_error(StatusError error) { return types::box_error(error); }

using TestOperation = Operation<std::string, std::string, StatusError>;

// Asks and answers by script; the last answer repeats. Each question is
// recorded with the attempt number the bag holds then (0 before the first).
class ScriptedStrategy final : public runtime_api::RetryStrategy {
 public:
  // Neither list may be empty, because answer computes size() - 1. The defaults allow one attempt
  // and no retry.
  struct Script {
    std::vector<ShouldAttemptResult> initial{ShouldAttempt{ShouldAttempt::Yes{}}};
    std::vector<ShouldAttemptResult> retry{ShouldAttempt{ShouldAttempt::No{}}};
    // Called on each retry question, before the answer.
    std::function<void(const types::ConfigBag&)> on_retry;
  };
  explicit ScriptedStrategy(Script script) : script_(std::move(script)) {}

  std::string debug() const override { return "ScriptedStrategy"; }
  ShouldAttemptResult should_attempt_initial_request(const runtime_api::RuntimeComponents&,
                                                     const types::ConfigBag& cfg) const override {
    return answer("initial", script_.initial, cfg);
  }
  ShouldAttemptResult should_attempt_retry(const runtime_api::InterceptorContext&,
                                           const runtime_api::RuntimeComponents&,
                                           const types::ConfigBag& cfg) const override {
    // Called before answer takes the mutex, so the callback may itself call questions().
    if (script_.on_retry) script_.on_retry(cfg);
    return answer("retry", script_.retry, cfg);
  }

  std::vector<std::string> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  // Initial and retry questions advance separate counters, each held at the end of its list. With
  // the retry answers {after(1), no()}, the picked indexes are 0, 1, 1 and so on.
  ShouldAttemptResult answer(const char* question, const std::vector<ShouldAttemptResult>& answers,
                             const types::ConfigBag& cfg) const {
    std::lock_guard lock(mutex_);
    // Null until an attempt count has been stored, which is recorded as 0; a retry question after
    // the first attempt reads "retry#1".
    const auto* attempts = cfg.load<runtime_api::RequestAttempts>();
    questions_.push_back(std::string(question) + "#" + std::to_string(attempts ? attempts->attempts : 0));
    // Compared as a string_view so that the text decides and not the pointer.
    std::size_t& next = std::string_view(question) == "initial" ? next_initial_ : next_retry_;
    const auto& picked = answers[std::min(next, answers.size() - 1)];
    ++next;
    return picked;
  }

  Script script_;
  // Both question methods are const, so the lock, the record and the counters have to be mutable.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> questions_;
  mutable std::size_t next_initial_ = 0;
  mutable std::size_t next_retry_ = 0;
};

// Records every hook it is called at, and fails the ones in `failing`.
class RecordingInterceptor final : public runtime_api::Intercept {
 public:
  // A mask of hook_bit values; 0 makes no hook fail.
  explicit RecordingInterceptor(std::uint32_t failing = 0) : failing_(failing) {}

  std::string debug() const override { return "RecordingInterceptor"; }
  std::string_view name() const override { return "RecordingInterceptor"; }
  // With all bits set, the recorder declares an interest in every hook, so the recorded list shows
  // the full sequence.
  std::uint32_t overridden_hooks() const override { return 0xFFFFFFFF; }

// Written out by hand because this hook takes no Components argument, unlike the signature the
// macro below produces.
runtime_api::HookResult read_before_execution(runtime_api::ReadInputView view, Bag&) const override {
    return record(runtime_api::Hook::ReadBeforeExecution, view);
  }
// Defines one override that passes its view to record under the matching Hook value. The view's
// type matters, since record decides at compile time from it what the probe can be shown.
#define KELVO_RECORD_HOOK(member, hook, View)                                                          \
  runtime_api::HookResult member(runtime_api::View view, const Components&, Bag&) const override { \
    return record(runtime_api::Hook::hook, view);                                                  \
  }
  KELVO_RECORD_HOOK(modify_before_serialization, ModifyBeforeSerialization, InputViewMut)
  KELVO_RECORD_HOOK(read_before_serialization, ReadBeforeSerialization, ReadInputView)
  KELVO_RECORD_HOOK(read_after_serialization, ReadAfterSerialization, ReadRequestView)
  KELVO_RECORD_HOOK(modify_before_retry_loop, ModifyBeforeRetryLoop, RequestViewMut)
  KELVO_RECORD_HOOK(read_before_attempt, ReadBeforeAttempt, ReadRequestView)
  KELVO_RECORD_HOOK(modify_before_signing, ModifyBeforeSigning, RequestViewMut)
  KELVO_RECORD_HOOK(read_before_signing, ReadBeforeSigning, ReadRequestView)
  KELVO_RECORD_HOOK(read_after_signing, ReadAfterSigning, ReadRequestView)
  KELVO_RECORD_HOOK(modify_before_transmit, ModifyBeforeTransmit, RequestViewMut)
  KELVO_RECORD_HOOK(read_before_transmit, ReadBeforeTransmit, ReadRequestView)
  KELVO_RECORD_HOOK(read_after_transmit, ReadAfterTransmit, ReadResponseView)
  KELVO_RECORD_HOOK(modify_before_deserialization, ModifyBeforeDeserialization, ResponseViewMut)
  KELVO_RECORD_HOOK(read_before_deserialization, ReadBeforeDeserialization, ReadResponseView)
  KELVO_RECORD_HOOK(read_after_deserialization, ReadAfterDeserialization, ReadOutputView)
  KELVO_RECORD_HOOK(modify_before_attempt_completion, ModifyBeforeAttemptCompletion, CompletionViewMut)
  KELVO_RECORD_HOOK(read_after_attempt, ReadAfterAttempt, ReadCompletionView)
  KELVO_RECORD_HOOK(modify_before_completion, ModifyBeforeCompletion, CompletionViewMut)
  KELVO_RECORD_HOOK(read_after_execution, ReadAfterExecution, ReadCompletionView)
#undef KELVO_RECORD_HOOK

  std::vector<std::string> hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
  }
  // Shown what the completion and after-deserialization hooks see.
  using Probe = std::function<void(runtime_api::Hook, const runtime_api::HttpRequest*,
                                   const runtime_api::HttpResponse*, const runtime_api::OutputOrError*)>;
  // Read without the mutex, so it has to be set before the operation runs. An empty function turns
  // probing off.
  Probe probe;

 private:
  // Notes the hook, then shows it to the probe, then fails it if asked to, so a failing hook still
  // appears in the record and is still probed.
  template <class View>
  runtime_api::HookResult record(runtime_api::Hook hook, const View& view) const {
    {
      // The inner scope releases the lock before the probe runs, so the probe may call hooks().
      std::lock_guard lock(mutex_);
      hooks_.emplace_back(runtime_api::hook_name(hook));
    }
    if (probe) {
      // Views whose request() returns a pointer may no longer have a request, and the probe is
      // given that pointer as it is, null included.
      if constexpr (requires { { view.request() } -> std::same_as<const runtime_api::HttpRequest*>; }) {
        probe(hook, view.request(), view.response(), view.output_or_error());
      } else if constexpr (requires { view.output_or_error(); }) {
        // This kind of view offers no request pointer, so the probe gets null for it. A null
        // request at such a hook therefore says nothing about whether the context still holds one.
        probe(hook, nullptr, &view.response(), view.output_or_error());
      }
    }
    // The error is returned at each call of a hook in the mask, on every attempt.
    if (failing_ & runtime_api::hook_bit(hook)) return std::unexpected(types::text_error("hook failed"));
    return {};
  }

  std::uint32_t failing_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> hooks_;
};

// One scripted answer of the connector: after `delay` on the clock, a
// response or a connector error.
struct Reply {
  std::uint16_t status = 200;
  std::string body = "ok";
  std::chrono::seconds delay{0};
  // Called once for each request answered, so a repeated last reply builds a fresh response, which
  // a body stream that can be read once needs. The delay still applies.
  std::function<runtime_api::HttpResponse()> make;  // instead of status and body

  static Reply with(std::uint16_t status, std::string body, std::chrono::seconds delay = {}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.delay = delay;
    return reply;
  }
  static Reply made(std::function<runtime_api::HttpResponse()> make) {
    Reply reply;
    reply.make = std::move(make);
    return reply;
  }
};

// Sends nothing: answers by script (the last reply repeats) and records each
// request's method, URI, headers and body.
class ScriptedHttpClient final : public runtime_api::HttpClient,
                                 public runtime_api::HttpConnector,
                                 public std::enable_shared_from_this<ScriptedHttpClient> {
 public:
  // The clock is kept as a plain pointer and has to outlive the client. The replies must not be
  // empty, because call computes size() - 1.
  ScriptedHttpClient(kelvo::platform::async::Clock& clock, std::vector<Reply> replies)
      : clock_(&clock), replies_(std::move(replies)) {}

  std::string debug() const override { return "ScriptedHttpClient"; }
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings&,
                                                  const runtime_api::RuntimeComponents&,
                                                  const kelvo::platform::log::Span&) const override {
    // The client is its own connector. shared_from_this needs the object to be owned by a
    // shared_ptr already, so create it with make_shared.
    return runtime_api::SharedHttpConnector(shared_from_this());
  }
  Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest request) const override {
    // Copied out under the lock so that the mutex is not held across the co_await below.
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      // A body without bytes in memory is noted as "<stream>" and is not read.
      std::string body(request.body.bytes() ? request.body.bytes()->view() : "<stream>");
      requests_.push_back(request.method + " " + std::string(request.uri.as_str()) + " " +
                          debug_text(request.headers) + " " + body);
      // With two replies the indexes are 0, 1, 1: the counter keeps growing while the index stays
      // at the last reply.
      reply = replies_[std::min(next_++, replies_.size() - 1)];
    }
    // A zero delay skips the sleep, so the call completes without the clock being advanced.
    if (reply.delay.count() > 0) co_await clock_->sleep(reply.delay);
    if (reply.make) co_return reply.make();
    runtime_api::HttpResponse response;
    response.status = reply.status;
    response.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from(reply.body));
    co_return response;
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  kelvo::platform::async::Clock* clock_;
  std::vector<Reply> replies_;
  // call is const but has to record, so the lock, the record and the counter are mutable.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> requests_;
  mutable std::size_t next_ = 0;
};

// A GET of the input path, with an in-memory body unless `streaming`.
class PathSerializer final : public runtime_api::SerializeRequest {
 public:
  explicit PathSerializer(bool streaming = false) : streaming_(streaming) {}
  std::string debug() const override { return "PathSerializer"; }
  std::expected<runtime_api::HttpRequest, types::BoxError> serialize_input(runtime_api::Input input,
                                                                           types::ConfigBag&) const override;

 private:
  bool streaming_;
};

// 2xx: the body as text; otherwise StatusError.
class TextDeserializer final : public runtime_api::DeserializeResponse {
 public:
  std::string debug() const override { return "TextDeserializer"; }
  runtime_api::DeserializeResult deserialize_nonstreaming(const runtime_api::HttpResponse& response,
                                                          const kelvo::platform::log::Span&) const override {
    // Integer division keeps the hundreds digit: 204 gives 2 and passes, while 500 gives 5 and
    // becomes an operation error.
    if (response.status / 100 != 2) {
      return std::unexpected(
          runtime_api::OrchestratorError::operation(runtime_api::Error::erase(StatusError{response.status})));
    }
    // bytes() is dereferenced unchecked, so a 2xx body has to be in memory by the time this runs.
    return runtime_api::Output::erase(std::string(response.body.bytes()->view()));
  }
};

// Resolves every request to one fixed endpoint.
class StaticEndpoint final : public runtime_api::EndpointResolver {
 public:
  explicit StaticEndpoint(std::string url) : url_(std::move(url)) {}
  std::string debug() const override { return "StaticEndpoint"; }
  // Ready at once and independent of the parameters. ScriptedHttpClient opens no connection, so
  // the address only shows up in the recorded requests.
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams&, const kelvo::platform::log::Span&) const override {
    types::Endpoint endpoint;
    endpoint.url = url_;
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(std::move(endpoint));
  }

 private:
  std::string url_;
};

// Carries no data. It is erased into parameter slots whose resolvers, StaticEndpoint and
// NoAuthOptions, ignore them.
struct NoParams {
  friend std::string debug_text(const NoParams&) { return "NoParams"; }
};

// What a test operation is made of; the defaults give a GET that succeeds.
struct OperationSetup {
  explicit OperationSetup(kelvo::platform::async::ManualClock& clock) : clock(&clock) {}

  // A plain pointer, also passed on to the HTTP client, sleep and time source, so the clock has to
  // outlive the operation.
  kelvo::platform::async::ManualClock* clock;
  std::shared_ptr<ScriptedStrategy> strategy = std::make_shared<ScriptedStrategy>(ScriptedStrategy::Script{});
  std::shared_ptr<RecordingInterceptor> interceptor = std::make_shared<RecordingInterceptor>();
  // Null until make_operation fills it in, so read requests() only after that call.
  std::shared_ptr<ScriptedHttpClient> http;  // a 200 "ok" by default
  runtime_api::TimeoutConfig timeouts{};
  bool sleep = true;
  bool streaming_request = false;
  // Added to the test layer and components.
  std::function<void(types::Layer&, runtime_api::RuntimeComponentsBuilder&)> extra;
  std::vector<runtime_api::SharedRuntimePlugin> more_plugins;
};

// The test components over the default plugins: no auth, a static endpoint.
TestOperation make_operation(OperationSetup& setup);

// A coroutine started on `io`, to be driven by advancing the clock.
template <class T>
class Started {
 public:
  // Spawns the work and drains the context at once, so by the time the constructor returns the
  // coroutine has run up to its first wait and may already be finished.
  Started(boost::asio::io_context& io, Awaitable<T> work)
      : io_(&io),
        future_(boost::asio::co_spawn(io, kelvo::platform::testing::detail::optional_result(std::move(work)),
                                      boost::asio::use_future)) {
    kelvo::platform::testing::drain(io);
  }
  // A wait of zero seconds only asks for the state and does not block.
  bool done() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Call it once, and after done() is true: std::future::get gives up its value, and while it
  // blocked nobody would be running the io_context to finish the work.
  T get() { return std::move(*future_.get()); }
  // Advances the clock and runs what woke.
  void advance(kelvo::platform::async::ManualClock& clock, std::chrono::nanoseconds step) {
    // The clock moves first, since the drain can only run handlers of timers that are already due.
    clock.advance(step);
    kelvo::platform::testing::drain(*io_);
  }

 private:
  boost::asio::io_context* io_;
  std::future<std::optional<T>> future_;
};

}  // namespace qiz::forgix::runtime::client::orchestrator::testing
