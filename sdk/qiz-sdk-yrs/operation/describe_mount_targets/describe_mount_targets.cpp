/*
 * Runs one DescribeMountTargets call from typed input to typed result. send gathers the plugins,
 * erases the input's type for the generic orchestrator and awaits it inside a span that carries a
 * freshly drawn id. What comes back is erased too, so it is turned into this operation's own
 * output or error before it reaches the caller.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets.hpp"

#include "platform/random/wyrand.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"
#include "sdk/qiz-sdk-yrs/config/config_override_plugin.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/operation_plugin.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

namespace log = kelvo::platform::log;
namespace runtime_api = forgix::runtime_api;

std::uint64_t draw_invocation_id() {
  constexpr std::uint64_t kLowest = 1'000'000;
  constexpr std::uint64_t kHighest = 9'999'999;
  // The + 1 keeps kHighest reachable: the width is 9,000,000, so the largest draw, 8,999,999,
  // gives 9,999,999.
  return kLowest + kelvo::platform::random::thread_wyrand().below(kHighest - kLowest + 1);
}

log::Span call_span(std::uint64_t invocation_id) {
  return log::Span(log::Level::Debug, "qiz_sdk_yrs::operation::describe_mount_targets", "YRS.DescribeMountTargets",
                   {{"rpc.service", "YRS"},
                    {"rpc.method", "DescribeMountTargets"},
                    {"sdk_invocation_id", std::to_string(invocation_id)},
                    {"rpc.system", "qiz-api"}});
}

kelvo::platform::Awaitable<DescribeMountTargetsResult> send(const Client& client, DescribeMountTargetsInput input,
                                                            std::optional<config::ConfigBuilder> overrides) {
  runtime_api::RuntimePlugins plugins = client.runtime_plugins();
  plugins.with_operation_plugin(runtime_api::SharedRuntimePlugin::make<DescribeMountTargetsPlugin>());
  if (overrides) {
    // The overrides' own plugins go in before the plugin that carries the override settings, and
    // both come after the operation's plugin.
    for (auto& plugin : overrides->runtime_plugins()) plugins.with_operation_plugin(std::move(plugin));
    plugins.with_operation_plugin(runtime_api::SharedRuntimePlugin::make<config::ConfigOverrideRuntimePlugin>(*overrides));
  }
  auto erased = runtime_api::Input::erase(std::move(input));
  auto result = co_await forgix::runtime::client::orchestrator::invoke(kServiceName, kOperationName, std::move(erased),
                                                                       plugins, call_span(draw_invocation_id()));
  if (!result) {
    co_return std::unexpected(
        forgix::runtime::client::orchestrator::detail::typed_error<DescribeMountTargetsError>(std::move(result.error())));
  }
  const auto* output = result->downcast<DescribeMountTargetsOutput>();
  // A success that holds another type means the plugins and this function disagree about the
  // operation, so it is fatal and not an error for the caller.
  if (!output) forgix::types::fatal("correct type");
  co_return *output;
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
