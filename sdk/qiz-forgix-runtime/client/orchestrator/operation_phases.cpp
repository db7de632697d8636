/*
 * Takes an operation from its input to a serialized request, gets the retry strategy's leave for
 * the first attempt and hands over to attempt_loop; the completion hooks run from here too. The
 * steps share the interceptor context, which carries input, request and outcome, and the config
 * bag, which supplies the serializer and the retry settings. A step that fails records its error
 * through halt and reports false, and try_op then returns without running the steps after it.
 */
#include <optional>
#include <variant>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-runtime-api/loaded_request_body.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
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
using runtime_api::ShouldAttempt;

// Serializes the input into the context's request; false after a halt.
bool serialize(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const log::Span& parent) {
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "serialization", {}, parent);
  const auto* serializer = cfg.load<runtime_api::SharedRequestSerializer>();
  // A missing serializer or input is a wiring mistake and ends in fatal; only the serializer's own
  // error becomes an outcome through halt.
  if (!serializer) types::fatal("request serializer must be in the config bag");
  // The input is moved out of the context, so it can be serialized only once; the hooks that run
  // later find the request instead.
  std::optional<runtime_api::Input> input = ctx.take_input();
  if (!input) types::fatal("input must be in the context before serialization");
  auto request = (*serializer)->serialize_input(std::move(*input), cfg);
  if (!request) {
    halt(ctx, OrchestratorError::other(std::move(request.error())), span);
    return false;
  }
  ctx.set_request(std::move(*request));
  return true;
}

// True only while the entry is in its Requested state: no entry, or one already Loaded, gives
// false.
bool body_load_requested(const types::ConfigBag& cfg) {
  const auto* loaded = cfg.load<runtime_api::LoadedRequestBody>();
  return loaded && std::holds_alternative<runtime_api::LoadedRequestBody::Requested>(loaded->state);
}

// Reads the serialized request's body into memory and puts it back as a
// retryable body; false after a halt, the request then left with a taken body.
kelvo::platform::Awaitable<bool> load_request_body(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                                   const log::Span& span) {
  log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {}, "loading request body into memory");
  runtime_api::HttpRequest* request = ctx.request_mut();
  if (!request) types::fatal("set during serialization");
  // Taking the body leaves the request without one until the assignment below.
  auto bytes = co_await types::collect_body(request->body.take());
  if (!bytes) {
    halt(ctx, OrchestratorError::other(std::move(bytes.error())), span);
    co_return false;
  }
  // The body is built from the bytes before the next statement moves them into the bag; in the
  // other order it would be built from a moved-from value.
  request->body = types::SdkBody::from_bytes(*bytes);
  cfg.interceptor_state().store_put(
      runtime_api::LoadedRequestBody{runtime_api::LoadedRequestBody::Loaded{std::move(*bytes)}});
  co_return true;
}

// The strategy's word on the first attempt: true to make it, false after a
// halt, or the sleep to await before asking again. A plain function: the
// answer is nearly always a yes, which then costs no coroutine frame.
std::variant<bool, async::Sleep> initial_request_answer(runtime_api::InterceptorContext& ctx,
                                                        const types::ConfigBag& cfg,
                                                        const runtime_api::RuntimeComponents& components,
                                                        const log::Span& span) {
  // Four answers are possible: an error, a plain yes, a no, and a yes after a delay. Errors and
  // refusals are halted here, so the caller only has to stop on false.
  auto should = components.retry_strategy()->should_attempt_initial_request(components, cfg);
  if (!should) {
    halt(ctx, OrchestratorError::other(std::move(should.error())), span);
    return false;
  }
  if (std::holds_alternative<ShouldAttempt::Yes>(should->answer)) {
    log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {}, "retry strategy has OKed initial request");
    return true;
  }
  if (std::holds_alternative<ShouldAttempt::No>(should->answer)) {
    halt(ctx,
         OrchestratorError::other(types::text_error("the retry strategy indicates that an initial request "
                                                    "shouldn't be made, but it didn't specify why")),
         span);
    return false;
  }
  const auto delay = std::get<ShouldAttempt::YesAfterDelay>(should->answer).delay;
  // The sleep implementation is looked up only for a delay, so a client without one still works
  // while the strategy gives a plain yes.
  const auto sleep_impl = components.sleep_impl();
  if (!sleep_impl) {
    halt(ctx,
         OrchestratorError::other(types::text_error("the retry strategy requested a delay before sending the "
                                                    "initial request, but no 'async sleep' implementation was set")),
         span);
    return false;
  }
  log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {},
              "retry strategy has OKed initial request after a {} delay", types::duration_text(delay));
  // The sleep is returned without being awaited, as this function cannot wait; the loop in try_op
  // awaits it.
  return (*sleep_impl)->sleep(delay);
}

// False when the bag has no RetryConfig, when that has no retry_spec, or when the spec leaves
// long_polling unset.
bool long_polling(const types::ConfigBag& cfg) {
  const auto* retry = cfg.load<runtime_api::RetryConfig>();
  return retry && retry->retry_spec && retry->retry_spec->long_polling.value_or(false);
}

}  // namespace

kelvo::platform::Awaitable<void> try_op(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                        const runtime_api::RuntimeComponents& components,
                                        runtime_api::StopPoint stop_point, const log::Span& span) {
  if (!run_hook_or_halt<Hook::ModifyBeforeSerialization>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ReadBeforeSerialization>(ctx, components, cfg, span)) co_return;
  ctx.enter_serialization_phase(span);
  if (!serialize(ctx, cfg, span)) co_return;
  // Loading comes before the phase change and the hooks after it, so those hooks already find the
  // body in memory.
  if (body_load_requested(cfg)) {
    const bool loaded = co_await load_request_body(ctx, cfg, span);
    if (!loaded) co_return;
  }
  ctx.enter_before_transmit_phase(span);
  if (!run_hook_or_halt<Hook::ReadAfterSerialization>(ctx, components, cfg, span)) co_return;
  if (!run_hook_or_halt<Hook::ModifyBeforeRetryLoop>(ctx, components, cfg, span)) co_return;
  // Goes round again only after a delay. If the strategy answers "after 2 s" and then yes, the
  // first pass awaits the sleep and the second breaks out; each answer is a fresh one, so several
  // delays in a row are possible.
  for (;;) {
    auto answer = initial_request_answer(ctx, cfg, components, span);
    if (const bool* allowed = std::get_if<bool>(&answer)) {
      if (!*allowed) co_return;
      break;
    }
    co_await std::move(std::get<async::Sleep>(answer));
  }
  // The checkpoint comes after ModifyBeforeRetryLoop, so it includes that hook's changes to the
  // request, but nothing that an attempt changes later.
  ctx.save_checkpoint(span);
  // Stored once, ahead of the loop, so that the attempts of this operation start from one shared
  // entry and not a new one each.
  if (long_polling(cfg)) cfg.interceptor_state().store_put(runtime_api::LongPollingBackoff());
  co_await attempt_loop(ctx, cfg, components, stop_point, span);
}

// Unlike the hooks in try_op, a failing hook does not end the sequence here. ReadAfterExecution
// comes last, so it runs after ModifyBeforeCompletion has had its chance to change the outcome.
void finally_op(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                const runtime_api::RuntimeComponents& components, const log::Span& span) {
  run_hook_and_continue<Hook::ModifyBeforeCompletion>(ctx, components, cfg, span);
  run_hook_and_continue<Hook::ReadAfterExecution>(ctx, components, cfg, span);
}

}  // namespace qiz::forgix::runtime::client::orchestrator
