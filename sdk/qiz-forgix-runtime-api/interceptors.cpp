#include "sdk/qiz-forgix-runtime-api/interceptors.hpp"

#include <array>
#include <optional>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"

namespace qiz::forgix::runtime_api {
namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kRunnerTarget = "qiz_forgix_runtime::client::interceptors";

constexpr std::array<std::string_view, 19> kHookNames{
    "read_before_execution",
    "modify_before_serialization",
    "read_before_serialization",
    "read_after_serialization",
    "modify_before_retry_loop",
    "read_before_attempt",
    "modify_before_signing",
    "read_before_signing",
    "read_after_signing",
    "modify_before_transmit",
    "read_before_transmit",
    "read_after_transmit",
    "modify_before_deserialization",
    "read_before_deserialization",
    "read_after_deserialization",
    "modify_before_attempt_completion",
    "read_after_attempt",
    "modify_before_completion",
    "read_after_execution",
};

struct Failure {
  std::string interceptor_name;
  types::BoxError error;
};

}  // namespace

std::string_view hook_name(Hook hook) { return kHookNames.at(static_cast<std::size_t>(hook)); }

std::expected<void, InterceptorError> Interceptors::read_before_execution(bool of_operation, ReadInputView view,
                                                                          types::ConfigBag& cfg) const {
  return run(Hook::ReadBeforeExecution, of_operation ? "operation " : "client ", cfg,
             [&](const Intercept& interceptor) { return interceptor.read_before_execution(view, cfg); });
}

std::expected<void, InterceptorError> Interceptors::run(Hook hook, std::string_view owner, const types::ConfigBag& cfg,
                                                        const Call& call) const {
  const log::Span& span = call_span(cfg);
  log::log_in(span, log::Level::Trace, kRunnerTarget, {}, "running {}`{}` interceptors", owner, hook_name(hook));
  std::optional<Failure> kept;
  // The list is the caller's and stays as it is through the run: an
  // interceptor sees the components only as const.
  for (const SharedInterceptor& interceptor : interceptors_) {
    if ((interceptor.hooks() & hook_bit(hook)) == 0) continue;
    if (!interceptor.is_enabled(cfg)) continue;
    HookResult result = call(*interceptor);
    if (result) continue;
    if (kept) {
      log::log_in(span, log::Level::Debug, kRunnerTarget, {}, "{}::{}: {}", kept->interceptor_name, hook_name(hook),
                  types::display_error_context(*kept->error));
    }
    kept = Failure{std::string(interceptor->name()), std::move(result.error())};
  }
  if (!kept) return {};
  return std::unexpected(InterceptorError::hook(static_cast<InterceptorErrorKind>(hook),
                                                std::move(kept->interceptor_name), std::move(kept->error)));
}

}  // namespace qiz::forgix::runtime_api
