#include "sdk/qiz-forgix-runtime/client/orchestrator/invoke.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/apply_configuration.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/halt.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/maybe_timeout.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation_executor.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/phases.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::InterceptorContext;
using ContextResult = std::expected<InterceptorContext, InvokeError>;

// The operation timeout: the bag's operation_timeout on the components' sleep.
runtime_api::MaybeTimeoutConfig operation_timeout(const types::ConfigBag& cfg,
                                                  const runtime_api::RuntimeComponents& components) {
  runtime_api::MaybeTimeoutConfig config{
      .sleep_impl = std::nullopt, .timeout = std::nullopt, .timeout_kind = runtime_api::TimeoutKind::Operation};
  if (const auto* timeouts = cfg.load<runtime_api::TimeoutConfig>()) {
    config.sleep_impl = components.sleep_impl();
    if (config.sleep_impl) config.timeout = timeouts->operation_timeout.duration();
  }
  return config;
}

// try_op and finally_op; the outcome stays in the context, so that no
// frame between here and the caller holds a copy of it.
kelvo::platform::Awaitable<void> invoke_operation_body(InterceptorContext& ctx, types::ConfigBag& cfg,
                                                       const runtime_api::RuntimeComponents& components,
                                                       runtime_api::StopPoint stop_point) {
  if (!ctx.is_failed()) {
    const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "try_op", {}, runtime_api::call_span(cfg));
    co_await try_op(ctx, cfg, components, stop_point, span);
  }
  const log::Span span(log::Level::Debug, kOrchestratorLogTarget, "finally_op", {}, runtime_api::call_span(cfg));
  finally_op(ctx, cfg, components, span);
}

// Configures the invocation and runs its body in the context the caller
// holds, which keeps the outcome: the context then lives in one place and is
// never moved on its way out. The error is one that ended the
// invocation before it had an outcome.
kelvo::platform::Awaitable<std::expected<void, InvokeError>> run_invocation(InterceptorContext& ctx,
                                                                            types::ConfigBag& cfg,
                                                                            const runtime_api::RuntimePlugins& plugins,
                                                                            runtime_api::StopPoint stop_point) {
  auto components = apply_configuration(ctx, cfg, plugins);
  if (!components) co_return std::unexpected(InvokeError::ConstructionFailure{std::move(components.error())});
  const auto executor = co_await boost::asio::this_coro::executor;
  cfg.interceptor_state().store_put(OperationExecutor{executor});
  const log::Span span = runtime_api::call_span(cfg);
  if (log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) {
    log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"runtime_components", debug_text(**components)}},
                "");
  }
  const runtime_api::MaybeTimeoutConfig timeout = operation_timeout(cfg, **components);
  if (log::log_enabled(log::Level::Trace, kOrchestratorLogTarget)) {
    log::log_in(span, log::Level::Trace, kOrchestratorLogTarget, {{"operation_timeout_config", debug_text(timeout)}},
                "");
  }
  // Without a timeout the body is awaited here, saving the race's frame.
  if (!timeout.in_force()) {
    co_await invoke_operation_body(ctx, cfg, **components, stop_point);
    co_return std::expected<void, InvokeError>();
  }
  const auto finished = co_await run_with_timeout(timeout, invoke_operation_body(ctx, cfg, **components, stop_point));
  if (!finished) co_return std::unexpected(InvokeError::TimeoutError{types::box_error(timed_out(timeout))});
  co_return std::expected<void, InvokeError>();
}

// An invocation's bag and context, some 2.5 KB: kept on the heap, so that
// the frame of the invocation holding them fits Asio's frame recycling.
struct Invocation {
  Invocation(runtime_api::Input input, log::Span call_span) : ctx(std::move(input)) {
    cfg.interceptor_state().reserve(kOwnEntries);
    cfg.interceptor_state().store_put(runtime_api::CallSpan{std::move(call_span)});
  }

  // An operation stores up to a dozen entries of its own (settings, endpoint
  // and its parameters, identity, the client's state): room for them at once
  // instead of growing past a layer's first allocation.
  static constexpr std::size_t kOwnEntries = 16;

  types::ConfigBag cfg;
  InterceptorContext ctx;
};

}  // namespace

kelvo::platform::Awaitable<ContextResult> invoke_with_stop_point(std::string_view, std::string_view,
                                                                 runtime_api::Input input,
                                                                 const runtime_api::RuntimePlugins& plugins,
                                                                 runtime_api::StopPoint stop_point,
                                                                 log::Span call_span) {
  const auto invocation = std::make_unique<Invocation>(std::move(input), std::move(call_span));
  auto ran = co_await run_invocation(invocation->ctx, invocation->cfg, plugins, stop_point);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!invocation->ctx.is_failed()) co_return std::move(invocation->ctx);
  auto finalized = std::move(invocation->ctx).finalize();
  if (finalized) types::fatal("it is failed");
  co_return std::unexpected(std::move(finalized.error()));
}

kelvo::platform::Awaitable<std::expected<runtime_api::Output, InvokeError>> invoke(
    std::string_view, std::string_view, runtime_api::Input input, const runtime_api::RuntimePlugins& plugins,
    log::Span call_span) {
  const auto invocation = std::make_unique<Invocation>(std::move(input), std::move(call_span));
  auto ran = co_await run_invocation(invocation->ctx, invocation->cfg, plugins, runtime_api::StopPoint::None);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(invocation->ctx).finalize();
}

}  // namespace qiz::forgix::runtime::client::orchestrator
