#pragma once

#include <expected>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/erased_values.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-runtime-api/sdk_error.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

using InvokeError = runtime_api::SdkError<runtime_api::Error>;

// Runs one operation from its input to its output or error, inside
// `call_span`, the caller's span that names the call. The names are for that
// span; nothing here uses them.
kelvo::platform::Awaitable<std::expected<runtime_api::Output, InvokeError>> invoke(
    std::string_view service_name, std::string_view operation_name, runtime_api::Input input,
    const runtime_api::RuntimePlugins& plugins, kelvo::platform::log::Span call_span = {});

// The same, handing back the context unfinalized; with BeforeTransmit it
// holds the signed request that was not sent, and no outcome.
kelvo::platform::Awaitable<std::expected<runtime_api::InterceptorContext, InvokeError>> invoke_with_stop_point(
    std::string_view service_name, std::string_view operation_name, runtime_api::Input input,
    const runtime_api::RuntimePlugins& plugins, runtime_api::StopPoint stop_point,
    kelvo::platform::log::Span call_span = {});

}  // namespace qiz::forgix::runtime::client::orchestrator
