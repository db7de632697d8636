#pragma once

#include <expected>
#include <string_view>

#include "platform/async/asio.hpp"
#include "sdk/qiz-forgix-runtime-api/erased_values.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-runtime-api/sdk_error.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

using InvokeError = runtime_api::SdkError<runtime_api::Error>;

// Runs one operation from its input to its output or error. The names are
// for the caller's span; nothing here uses them.
kelvo::platform::Awaitable<std::expected<runtime_api::Output, InvokeError>> invoke(
    std::string_view service_name, std::string_view operation_name, runtime_api::Input input,
    const runtime_api::RuntimePlugins& plugins);

// The same, handing back the context unfinalized; with BeforeTransmit it
// holds the signed request that was not sent, and no outcome.
kelvo::platform::Awaitable<std::expected<runtime_api::InterceptorContext, InvokeError>> invoke_with_stop_point(
    std::string_view service_name, std::string_view operation_name, runtime_api::Input input,
    const runtime_api::RuntimePlugins& plugins, runtime_api::StopPoint stop_point);

}  // namespace qiz::forgix::runtime::client::orchestrator
