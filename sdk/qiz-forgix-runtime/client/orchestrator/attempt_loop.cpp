#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/halt.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/maybe_timeout.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/phases.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::Hook;
using runtime_api::OrchestratorError;
using runtime_api::ShouldAttempt;

// A delay the strategy asked for, its sleep already running.
struct PendingDelay {
  types::Duration duration;
  async::Sleep sleep;
};

bool asks_before_each_retry(const types::ConfigBag& cfg) {
  const auto* retry = cfg.load<runtime_api::RetryConfig>();
  return retry && retry->retry_spec && retry->retry_spec->version == runtime_api::RetrySpecVersion::V2_1;
}

runtime_api::MaybeTimeoutConfig attempt_timeout(const types::ConfigBag& cfg,
                                                const runtime_api::RuntimeComponents& components) {
  runtime_api::MaybeTimeoutConfig config{.sleep_impl = std::nullopt,
                                         .timeout = std::nullopt,
                                         .timeout_kind = runtime_api::TimeoutKind::OperationAttempt};
  const auto* timeouts = cfg.load<runtime_api::TimeoutConfig>();
  auto sleep_impl = components.sleep_impl();
  if (timeouts && timeouts->operation_attempt_timeout.is_set() && sleep_impl) {
    config.sleep_impl = std::move(sleep_impl);
    config.timeout = timeouts->operation_attempt_timeout.duration();
  }
  return config;
}

// The rate limiter's word before a retry; false after a halt.
kelvo::platform::Awaitable<bool> retry_send_allowed(runtime_api::InterceptorContext& ctx, const types::ConfigBag& cfg,
                                                    const runtime_api::RuntimeComponents& components,
                                                    const log::Span& span) {
  auto should = components.retry_strategy()->should_attempt_initial_request(components, cfg);
  if (!should) {
    halt(ctx, OrchestratorError::other(std::move(should.error())), span);
    co_return false;
  }
  const auto* delayed = std::get_if<ShouldAttempt::YesAfterDelay>(&should->answer);
  if (!delayed) co_return true;
  const auto sleep_impl = components.sleep_impl();
  if (!sleep_impl) {
    halt(ctx,
         OrchestratorError::other(types::text_error(
             "the retry strategy requested a delay before sending a retry, but no 'async sleep' implementation was set")),
         span);
    co_return false;
  }
  log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {}, "adaptive rate limiter delayed a retry send by {}",
              types::duration_text(delayed->delay));
  co_await (*sleep_impl)->sleep(delayed->delay);
  co_return true;
}

// The attempt spans' fields, rendered only when those spans are written.
std::vector<log::Field> attempt_fields(std::uint32_t attempt) {
  if (!log::log_enabled(log::Level::Debug, kOrchestratorLogTarget)) return {};
  return {{"attempt", std::to_string(attempt)}};
}

// try_attempt and the attempt's completion hooks.
kelvo::platform::Awaitable<void> attempt_body(std::uint32_t attempt, runtime_api::InterceptorContext& ctx,
                                              types::ConfigBag& cfg, const runtime_api::RuntimeComponents& components,
                                              runtime_api::StopPoint stop_point, const log::Span& parent) {
  log::log_in(parent, log::Level::Debug, kOrchestratorLogTarget, {}, "beginning attempt #{}", attempt);
  {
    const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "try_attempt", attempt_fields(attempt), parent);
    co_await try_attempt(ctx, cfg, components, stop_point, span);
  }
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "finally_attempt", attempt_fields(attempt), parent);
  run_hook_and_continue<Hook::ModifyBeforeAttemptCompletion>(ctx, components, cfg, span);
  run_hook_and_continue<Hook::ReadAfterAttempt>(ctx, components, cfg, span);
}

}  // namespace

kelvo::platform::Awaitable<void> attempt_loop(runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg,
                                              const runtime_api::RuntimeComponents& components,
                                              runtime_api::StopPoint stop_point, const log::Span& span) {
  std::optional<PendingDelay> pending;
  for (std::uint32_t attempt = 1;; ++attempt) {
    log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {}, "checking if context can be rewound for attempt #{}",
                attempt);
    if (ctx.rewind() == runtime_api::InterceptorContext::Rewind::Impossible) {
      log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {},
                  "request cannot be retried since the request body cannot be cloned");
      co_return;
    }
    cfg.interceptor_state().store_put(runtime_api::RequestAttempts{attempt});
    if (pending) {
      log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {}, "delaying for {}",
                  types::duration_text(pending->duration));
      co_await std::move(pending->sleep);
      pending.reset();
    }
    if (attempt > 1 && asks_before_each_retry(cfg)) {
      const bool allowed = co_await retry_send_allowed(ctx, cfg, components, span);
      if (!allowed) co_return;
    }

    const runtime_api::MaybeTimeoutConfig timeout = attempt_timeout(cfg, components);
    if (log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) {
      log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"attempt_timeout_config", debug_text(timeout)}}, "");
    }
    // Without a timeout the body is awaited here, saving the race's frame.
    if (!timeout.in_force()) {
      co_await attempt_body(attempt, ctx, cfg, components, stop_point, span);
    } else {
      const auto finished =
          co_await run_with_timeout(timeout, attempt_body(attempt, ctx, cfg, components, stop_point, span));
      if (!finished) record_and_continue(ctx, OrchestratorError::timeout(types::box_error(timed_out(timeout))), span);
    }

    auto should = components.retry_strategy()->should_attempt_retry(ctx, components, cfg);
    if (!should) {
      halt(ctx, OrchestratorError::other(std::move(should.error())), span);
      co_return;
    }
    if (std::holds_alternative<ShouldAttempt::Yes>(should->answer)) continue;
    if (const auto* delayed = std::get_if<ShouldAttempt::YesAfterDelay>(&should->answer)) {
      const auto sleep_impl = components.sleep_impl();
      if (!sleep_impl) {
        halt(ctx,
             OrchestratorError::other(types::text_error("the retry strategy requested a delay before sending the "
                                                        "retry request, but no 'async sleep' implementation was set")),
             span);
        co_return;
      }
      pending.emplace(PendingDelay{delayed->delay, (*sleep_impl)->sleep(delayed->delay)});
      continue;
    }
    log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {},
                "a retry is either unnecessary or not possible, exiting attempt loop");
    const auto* backoff = cfg.load<runtime_api::LongPollingBackoff>();
    const std::optional<types::Duration> wait = backoff ? backoff->take() : std::nullopt;
    if (const auto sleep_impl = components.sleep_impl(); wait && sleep_impl) {
      log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {},
                  "backing off {} before returning (no retry quota available)", types::duration_text(*wait));
      co_await (*sleep_impl)->sleep(*wait);
    }
    co_return;
  }
}

}  // namespace qiz::forgix::runtime::client::orchestrator
