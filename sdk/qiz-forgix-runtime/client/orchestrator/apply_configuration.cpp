#include "sdk/qiz-forgix-runtime/client/orchestrator/apply_configuration.hpp"

#include <cstddef>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/config_checks.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptors.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/config_merge.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::RuntimeComponentsBuilder;

constexpr std::string_view kOrchestratorTarget = "qiz_forgix_runtime::client::orchestrator";

// Lists longer than this are rare: shorter ones are gathered without a heap block.
constexpr std::size_t kInlineInterceptors = 8;

void run_read_before_execution(bool of_operation, const RuntimeComponentsBuilder& builder,
                               runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const log::Span& span) {
  boost::container::small_vector<runtime_api::SharedInterceptor, kInlineInterceptors> interceptors;
  interceptors.reserve(builder.interceptors().size());
  for (const auto& entry : builder.interceptors()) interceptors.push_back(entry.value);
  auto ran = runtime_api::Interceptors(interceptors)
                 .read_before_execution(of_operation, runtime_api::ReadInputView(std::as_const(ctx)), cfg);
  if (ran) return;
  auto error = runtime_api::OrchestratorError::interceptor(std::move(ran.error()));
  log::log_in(span, log::Level::Debug, kOrchestratorTarget, {{"err", types::debug_string(error)}},
              "encountered orchestrator error; continuing");
  ctx.fail(std::move(error), span);
}

// The merged components of this invocation, the client's and the operation's
// read_before_execution run in between: shared from the plugins when their
// components are fixed, merged afresh otherwise.
std::expected<std::shared_ptr<const runtime_api::RuntimeComponents>, runtime_api::BuildError> merge_components(
    runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const runtime_api::RuntimePlugins& plugins,
    const log::Span& span) {
  cfg.reserve_shared_layers(plugins.client_plugins().size() + plugins.operation_plugins().size());
  if (auto merged = plugins.merged_components()) {
    plugins.push_client_layers(cfg);
    run_read_before_execution(false, merged->client, ctx, cfg, span);
    plugins.push_operation_layers(cfg);
    run_read_before_execution(true, merged->operation, ctx, cfg, span);
    if (!merged->built) return std::unexpected(merged->built.error());
    // Shares the merged set's lifetime without copying the components.
    return std::shared_ptr<const runtime_api::RuntimeComponents>(merged, &*merged->built);
  }
  RuntimeComponentsBuilder client = plugins.apply_client_configuration(cfg);
  run_read_before_execution(false, client, ctx, cfg, span);
  RuntimeComponentsBuilder operation = plugins.apply_operation_configuration(cfg);
  run_read_before_execution(true, operation, ctx, cfg, span);
  client.merge_from(operation);
  auto built = std::move(client).build();
  if (!built) return std::unexpected(built.error());
  return std::make_shared<const runtime_api::RuntimeComponents>(std::move(*built));
}

}  // namespace

std::expected<std::shared_ptr<const runtime_api::RuntimeComponents>, types::BoxError> apply_configuration(
    runtime_api::InterceptorContext& ctx, types::ConfigBag& cfg, const runtime_api::RuntimePlugins& plugins) {
  const log::Span span(log::Level::Debug, kOrchestratorTarget, "apply_configuration", {}, runtime_api::call_span(cfg));
  auto components = merge_components(ctx, cfg, plugins, span);
  if (!components) return std::unexpected(types::box_error(std::move(components.error())));

  // The settings' texts are made only for a record that is written.
  const bool debug = log::log_enabled(log::Level::Debug, kOrchestratorTarget);
  auto timeouts = defaults::resolve_timeout_config(cfg);
  if (debug) {
    log::log_in(span, log::Level::Debug, kOrchestratorTarget, {}, "timeout settings for this operation: {}",
                debug_text(timeouts));
  }
  cfg.interceptor_state().store_put(std::move(timeouts));
  auto retries = defaults::resolve_retry_config(cfg);
  if (debug) {
    log::log_in(span, log::Level::Debug, kOrchestratorTarget, {}, "retry settings for this operation: {}",
                debug_text(retries));
  }
  cfg.interceptor_state().store_put(std::move(retries));

  if (auto checked = runtime_api::check_operation_config(**components, cfg); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*components);
}

}  // namespace qiz::forgix::runtime::client::orchestrator
