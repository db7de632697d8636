#pragma once

#include <string_view>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptors.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

inline constexpr std::string_view kOrchestratorLogTarget = "qiz_forgix_runtime::client::orchestrator";

// Records `error` as the failure that ends the current sequence of steps.
void halt(runtime_api::InterceptorContext& ctx, runtime_api::OrchestratorError error,
          const kelvo::platform::log::Span& span);
// Records `error` while the steps go on.
void record_and_continue(runtime_api::InterceptorContext& ctx, runtime_api::OrchestratorError error,
                         const kelvo::platform::log::Span& span);

// Runs hook H of every interceptor of the operation.
template <runtime_api::Hook H>
std::expected<void, runtime_api::InterceptorError> run_hook(runtime_api::InterceptorContext& ctx,
                                                            const runtime_api::RuntimeComponents& components,
                                                            types::ConfigBag& cfg) {
  return runtime_api::Interceptors(components.interceptors())
      .run_hook<H>(runtime_api::HookView<H>(ctx), components, cfg);
}

// Runs hook H and halts on its failure; true when it passed.
template <runtime_api::Hook H>
bool run_hook_or_halt(runtime_api::InterceptorContext& ctx, const runtime_api::RuntimeComponents& components,
                      types::ConfigBag& cfg, const kelvo::platform::log::Span& span) {
  auto ran = run_hook<H>(ctx, components, cfg);
  if (ran) return true;
  halt(ctx, runtime_api::OrchestratorError::interceptor(std::move(ran.error())), span);
  return false;
}

// Runs hook H and records its failure without stopping.
template <runtime_api::Hook H>
void run_hook_and_continue(runtime_api::InterceptorContext& ctx, const runtime_api::RuntimeComponents& components,
                           types::ConfigBag& cfg, const kelvo::platform::log::Span& span) {
  auto ran = run_hook<H>(ctx, components, cfg);
  if (!ran) record_and_continue(ctx, runtime_api::OrchestratorError::interceptor(std::move(ran.error())), span);
}

}  // namespace qiz::forgix::runtime::client::orchestrator
