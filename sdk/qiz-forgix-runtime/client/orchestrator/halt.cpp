#include "sdk/qiz-forgix-runtime/client/orchestrator/halt.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace log = kelvo::platform::log;

void halt(runtime_api::InterceptorContext& ctx, runtime_api::OrchestratorError error, const log::Span& span) {
  log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {}, "encountered orchestrator error; halting");
  ctx.fail(std::move(error), span);
}

void record_and_continue(runtime_api::InterceptorContext& ctx, runtime_api::OrchestratorError error,
                         const log::Span& span) {
  if (log::log_enabled(log::Level::Debug, kOrchestratorLogTarget)) {
    log::log_in(span, log::Level::Debug, kOrchestratorLogTarget, {{"err", types::debug_string(error)}},
                "encountered orchestrator error; continuing");
  }
  ctx.fail(std::move(error), span);
}

}  // namespace qiz::forgix::runtime::client::orchestrator
