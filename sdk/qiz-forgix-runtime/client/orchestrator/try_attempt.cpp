/*
 * Makes one attempt with the serialized request: it picks the auth, applies an endpoint, signs,
 * sends and deserializes, running hooks between these steps. Request, response and outcome pass
 * from step to step in the interceptor context, while the endpoint and its parameters are kept in
 * the config bag. A step that fails before deserialization halts, and try_attempt returns at once;
 * a deserialization failure is stored as the outcome and the last hook still runs. The endpoint
 * has to be applied before signing, so that the signer works on the request with its destination
 * set. Whether to try again is not decided here.
 */
#include <optional>
#include <utility>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/upload_throughput_check.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/sign.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/endpoints.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/halt.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/phases.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::Hook;
using runtime_api::OrchestratorError;

constexpr std::string_view kEndpointsTarget = "qiz_forgix_runtime::client::orchestrator::endpoints";

// Shared by both ways of getting an endpoint: from the auth selection or from
// orchestrate_endpoint. The endpoint is stored only once it has been applied, so after an error
// this function has put nothing in the bag.
std::expected<void, types::BoxError> apply_and_store(types::Endpoint endpoint, runtime_api::InterceptorContext& ctx,
                                                     types::ConfigBag& cfg) {
  if (auto applied = apply_endpoint(endpoint, ctx.request_mut(), cfg); !applied) return applied;
  cfg.interceptor_state().store_put(std::move(endpoint));
  return {};
}

// Resolves the endpoint on its own, with the attempt's identity among the
// parameters, and applies it.
kelvo::platform::Awaitable<std::expected<void, types::BoxError>> orchestrate_endpoint(
    runtime_api::Identity identity, runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
    const runtime_api::RuntimeComponents& components, const log::Span& parent) {
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "orchestrate_endpoint", {}, parent);
  log::log_in(span, log::Level::Trace, kEndpointsTarget, {}, "orchestrating endpoint resolution");
  const auto* stored = cfg.load<runtime_api::EndpointResolverParams>();
  if (!stored) types::fatal("endpoint resolver params must be set in the interceptor state");
  // Works on a copy, because the bag is only read through a const pointer, while the identity and
  // finalizing both change the parameters.
  runtime_api::EndpointResolverParams params = *stored;
  // The identity goes in before finalizing, so both finalize_params and resolve_endpoint can use
  // it.
  params.set_property(std::move(identity));
  const runtime_api::SharedEndpointResolver& resolver = components.endpoint_resolver();
  // The bag keeps what finalizing made of the parameters, even when it failed.
  auto finalized = resolver->finalize_params(params);
  cfg.interceptor_state().store_put(params);
  if (!finalized) co_return std::unexpected(std::move(finalized.error()));
  if (log::log_enabled(log::Level::Debug, kEndpointsTarget)) {
    log::log_in(span, log::Level::Debug, kEndpointsTarget, {{"endpoint_params", debug_text(params)}},
                "resolving endpoint");
  }
  // The parameters and the span are locals of this coroutine, so they stay alive until the awaited
  // resolution is done.
  runtime_api::EndpointResult endpoint = co_await resolver->resolve_endpoint(params, span).get();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  co_return apply_and_store(std::move(*endpoint), ctx, cfg);
}

// What signing needs of the auth chosen for an attempt; the endpoint is
// applied already when the selection resolved one.
struct AttemptAuth {
  runtime_api::AuthSchemeId scheme_id;
  runtime_api::Identity identity;
  // True tells try_attempt to skip orchestrate_endpoint, which would otherwise resolve an endpoint
  // a second time.
  bool endpoint_applied = false;
};

// The selection's outcome taken in: none after a halt.
std::optional<AttemptAuth> take_selection(std::expected<auth::SelectedAuth, types::BoxError> selected,
                                          runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                          const log::Span& span) {
  if (!selected) {
    halt(ctx, OrchestratorError::other(std::move(selected.error())), span);
    return std::nullopt;
  }
  const bool endpoint_applied = selected->endpoint.has_value();
  if (endpoint_applied) {
    // A selection can succeed and its endpoint still fail to apply; that halts the attempt just as
    // a failed selection does.
    if (auto applied = apply_and_store(std::move(*selected->endpoint), ctx, cfg); !applied) {
      halt(ctx, OrchestratorError::other(std::move(applied.error())), span);
      return std::nullopt;
    }
  }
  return AttemptAuth{std::move(selected->scheme_id), std::move(selected->identity), endpoint_applied};
}

// The pending selection is taken by value and so lives in this coroutine's frame. The context, the
// bag and the span are references, and must outlive the wait; try_attempt ensures this by awaiting
// the result itself.
kelvo::platform::Awaitable<std::optional<AttemptAuth>> settle_selection(
    runtime_api::NowOrLater<std::expected<auth::SelectedAuth, types::BoxError>> selecting,
    runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const log::Span& span) {
  auto selected = co_await std::move(selecting).get();
  co_return take_selection(std::move(selected), ctx, cfg, span);
}

// The attempt's auth, with a coroutine only when the selection waits. What
// a selection holds stays out of the attempt's frame: with it, no block
// Asio's frame recycling kept fitted that frame, and every attempt took
// one from the heap.
runtime_api::NowOrLater<std::optional<AttemptAuth>> attempt_auth(runtime_api::InterceptorContext& ctx,
                                                                 types::ConfigBag& cfg,
                                                                 const runtime_api::RuntimeComponents& components,
                                                                 const log::Span& span) {
  auto selecting = auth::select_scheme_and_identity(components, cfg);
  // Only a ready selection may be taken directly. On that path a halt may already be recorded when
  // this function returns, with an empty optional as the sign of it.
  if (!selecting.is_ready()) {
    return runtime_api::NowOrLater<std::optional<AttemptAuth>>::later(
        settle_selection(std::move(selecting), ctx, cfg, span));
  }
  return runtime_api::NowOrLater<std::optional<AttemptAuth>>::ready(
      take_selection(std::move(selecting).take_ready(), ctx, cfg, span));
}

// The reference points into the bag, so it holds only while that entry stays in place; the callers
// use it at once.
const runtime_api::SharedResponseDeserializer& deserializer_of(const types::ConfigBag& cfg) {
  const auto* deserializer = cfg.load<runtime_api::SharedResponseDeserializer>();
  if (!deserializer) types::fatal("a request deserializer must be in the config bag");
  return *deserializer;
}

// The steps of deserialization that do not wait are plain functions, and
// each stores its outcome in the context: what they hold then does not
// swell the coroutine's frame. False when the deserializer reads the whole
// body first.
bool deserialized_streaming(runtime_api::InterceptorContext& ctx, runtime_api::HttpResponse& response,
                            const types::ConfigBag& cfg, const log::Span& parent) {
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "deserialize_streaming", {}, parent);
  // The deserializer gets the response as mutable and may consume its body. When it returns
  // nothing it must have left the body alone, because deserialize then reads it from the same
  // response.
  auto result = deserializer_of(cfg)->deserialize_streaming(response);
  if (!result) return false;
  ctx.set_output_or_error(std::move(*result));
  return true;
}

void deserialize_nonstreaming(runtime_api::InterceptorContext& ctx, const runtime_api::HttpResponse& response,
                              const types::ConfigBag& cfg, const log::Span& parent) {
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "deserialize_nonstreaming", {}, parent);
  // Logged before parsing, so a body that the deserializer rejects has still been through the log
  // step.
  log_response_body(response, cfg, span);
  ctx.set_output_or_error(deserializer_of(cfg)->deserialize_nonstreaming(response, span));
}

// Leaves the attempt's outcome in the context.
kelvo::platform::Awaitable<void> deserialize(runtime_api::InterceptorContext& ctx, const types::ConfigBag& cfg,
                                             const log::Span& parent) {
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "deserialization", {}, parent);
  // Points into the context and is used across the wait below, so the response must stay where it
  // is until this coroutine ends.
  runtime_api::HttpResponse* response = ctx.response_mut();
  if (!response) types::fatal("set during transmit");
  if (deserialized_streaming(ctx, *response, cfg, span)) co_return;
  {
    // The block ends this span once the body is read, so the deserializing that follows is not
    // counted in it.
    const log::Span read_body(log::Level::Debug, kOrchestratorLogTarget, "read_body", {}, span);
    // Without an entry in the bag the limit is 16 << 20, or 16,777,216 bytes; an entry of 1024
    // lowers it to 1024 bytes.
    const auto* limit = cfg.load<MaxResponseBodyBytes>();
    auto bytes = co_await types::collect_body(response->body.take(), limit ? limit->bytes : kMaxResponseBodyBytes);
    if (!bytes) {
      // Stored as the attempt's outcome, not halted: try_attempt goes on to the next phase and the
      // ReadAfterDeserialization hook, which can see this error.
      ctx.set_output_or_error(std::unexpected(OrchestratorError::response(std::move(bytes.error()))));
      co_return;
    }
    // Puts the bytes back as the body, both for the deserializer and for later hooks that look at
    // the response in the context.
    response->body = types::SdkBody::from_bytes(std::move(*bytes));
  }
  deserialize_nonstreaming(ctx, *response, cfg, span);
}

// The timeout config has to be in the bag. Only its connect and read timeouts go to the connector;
// the attempt timeout is attempt_loop's concern.
runtime_api::HttpConnectorSettings connector_settings(const types::ConfigBag& cfg) {
  const auto* timeouts = cfg.load<runtime_api::TimeoutConfig>();
  if (!timeouts) types::fatal("timeout config must be set");
  return {.connect_timeout = timeouts->connect_timeout.duration(), .read_timeout = timeouts->read_timeout.duration()};
}

// An attempt's HTTP call, with the connector it runs on kept alive.
struct StartedCall {
  // Declared before the call, so it is destroyed after it: members are destroyed in reverse order.
  runtime_api::SharedHttpConnector connector;
  http::body::minimum_throughput::HttpCall call;
};

// The HTTP call of the context's request, or none after a halt. Kept apart
// from transmit, so that the request and what it took to send it are not
// held in transmit's frame while the call runs.
std::optional<StartedCall> start_call(runtime_api::InterceptorContext& ctx, const types::ConfigBag& cfg,
                                      const runtime_api::RuntimeComponents& components, const log::Span& span) {
  // The phase changes before anything can fail, so a missing client is recorded as a halt in the
  // transmit phase.
  ctx.enter_transmit_phase(span);
  // The connector takes the request straight from the context, which then
  // drops what is left of it: one move of the request instead of two.
  runtime_api::HttpRequest* request = ctx.request_mut();
  if (!request) types::fatal("set during serialization");
  // The request is rendered now because the connector call below moves its content away, and only
  // when trace logging is on.
  if (log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) {
    log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"request", debug_text(*request)}},
                "transmitting request");
  }
  std::optional<runtime_api::SharedHttpClient> client = components.http_client();
  if (!client) {
    // Drops the unsent request, so that both returns from this function leave the context without
    // one.
    ctx.take_request();
    halt(ctx,
         OrchestratorError::other(types::text_error(
             "No HTTP client was available to send this request. Enable the built-in HTTPS client or configure "
             "an HTTP client for this SDK client.")),
         span);
    return std::nullopt;
  }
  const log::Span& call_span = runtime_api::call_span(cfg);
  runtime_api::SharedHttpConnector connector =
      (*client)->http_connector(connector_settings(cfg), components, call_span);
  // The connector is given only the request: the call's span goes with it.
  if (call_span) request->extensions.insert(runtime_api::CallSpan{call_span});
  auto call = connector->call(std::move(*request));
  // The pointer refers to the context's own request, so this must come after the connector call
  // has taken its content.
  ctx.take_request();
  // The call is handed back unawaited, with the upload throughput check wrapped round it; transmit
  // awaits it once this function's locals are gone.
  return StartedCall{
      .connector = std::move(connector),
      .call = http::body::minimum_throughput::wrap_upload_throughput_check(cfg, components, std::move(call)).run()};
}

// Sends the request and stores the response; false after a halt.
kelvo::platform::Awaitable<bool> transmit(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                          const runtime_api::RuntimeComponents& components, const log::Span& span) {
  std::optional<StartedCall> started = start_call(ctx, cfg, components, span);
  if (!started) co_return false;
  // Only the call is moved out; the connector stays in `started`, in this frame, until transmit
  // returns.
  auto called = co_await std::move(started->call);
  if (!called) {
    // Made with connector and not with other, so the error stays recognizable as a failure of the
    // HTTP call.
    halt(ctx, OrchestratorError::connector(std::move(called.error())), span);
    co_return false;
  }
  if (log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) {
    log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"response", debug_text(*called)}},
                "received response from service");
  }
  // The response is moved into the context before the phase changes, so the hooks and deserialize
  // find it there.
  ctx.set_response(std::move(*called));
  ctx.enter_before_deserialization_phase(span);
  co_return true;
}

// The attempt's deserialized outcome, at trace level.
void log_output_or_error(const runtime_api::InterceptorContext& ctx, const log::Span& span) {
  // An outcome must be present by now, as the result is dereferenced without a check. Each way out
  // of deserialize stores one: streaming, a failed body read, and non-streaming.
  if (!log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) return;
  const auto& result = *ctx.output_or_error();
  const std::string rendered = result ? debug_text(*result) : "Err(" + types::debug_string(result.error()) + ")";
  log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"output_or_error", rendered}}, "");
}

}  // namespace

kelvo::platform::Awaitable<void> try_attempt(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                             const runtime_api::RuntimeComponents& components,
                                             runtime_api::StopPoint stop_point, const log::Span& span) {
  if (!run_hook_or_halt<Hook::ReadBeforeAttempt>(ctx, components, cfg, span)) co_return;

  auto answer = attempt_auth(ctx, cfg, components, span);
  // Suspends only when the selection is still pending. Settling puts the awaited value into the
  // same object, so take_ready below works for both cases.
  if (auto* later = answer.pending()) answer.settle(co_await std::move(*later));
  const std::optional<AttemptAuth> chosen = std::move(answer).take_ready();
  // Nothing to record here: take_selection has already halted.
  if (!chosen) co_return;
  if (!chosen->endpoint_applied) {
    // The identity is copied into the call, because signing needs it again further down.
    auto endpoint = co_await orchestrate_endpoint(chosen->identity, ctx, cfg, components, span);
    if (!endpoint) {
      halt(ctx, OrchestratorError::other(std::move(endpoint.error())), span);
      co_return;
    }
  }

  // The last hook that may change the request before it is signed, so its changes are there when
  // the signer runs.
  if (!run_hook_or_halt<Hook::ModifyBeforeSigning>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ReadBeforeSigning>(ctx, components, cfg, span)) co_return;
  // Signs with the scheme and the identity of the same selection, so the two belong together.
  if (auto signed_ = auth::sign_request(chosen->scheme_id, chosen->identity, ctx, components, cfg); !signed_) {
    halt(ctx, OrchestratorError::other(std::move(signed_.error())), span);
    co_return;
  }
  if (!run_hook_or_halt<Hook::ReadAfterSigning>(ctx, components, cfg, span)) co_return;
  // Runs on a request that is already signed, and nothing here signs it again; a change made by
  // this hook is not seen by the signer.
  if (!run_hook_or_halt<Hook::ModifyBeforeTransmit>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ReadBeforeTransmit>(ctx, components, cfg, span)) co_return;
  // Checked after the last hook before sending, so the request left in the context is the one that
  // would have been sent, hook changes included.
  if (stop_point == runtime_api::StopPoint::BeforeTransmit) {
    log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {},
                "ending orchestration early because the stop point is `BeforeTransmit`");
    co_return;
  }

  const bool transmitted = co_await transmit(ctx, cfg, components, span);
  if (!transmitted) co_return;
  // From here on the context no longer holds the request, which start_call took out; these hooks
  // have the response to work with.
  if (!run_hook_or_halt<Hook::ReadAfterTransmit>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ModifyBeforeDeserialization>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ReadBeforeDeserialization>(ctx, components, cfg, span)) co_return;

  // Returns nothing, since success and failure alike are stored in the context; the steps below
  // therefore run in both cases.
  co_await deserialize(ctx, cfg, span);
  log_output_or_error(ctx, span);
  ctx.enter_after_deserialization_phase(span);
  // The result is ignored because no step follows; a failing hook has been recorded by its halt.
  run_hook_or_halt<Hook::ReadAfterDeserialization>(ctx, components, cfg, span);
}

}  // namespace qiz::forgix::runtime::client::orchestrator
