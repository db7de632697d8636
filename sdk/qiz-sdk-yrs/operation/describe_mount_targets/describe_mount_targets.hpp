#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/sdk_error.hpp"
#include "sdk/qiz-sdk-yrs/config/client.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets_error.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/input_output.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

using DescribeMountTargetsSdkError = forgix::runtime_api::SdkError<DescribeMountTargetsError>;
using DescribeMountTargetsResult = std::expected<DescribeMountTargetsOutput, DescribeMountTargetsSdkError>;

// A call's id for its span: uniform in 1,000,000..9,999,999 from the
// thread's own fast generator, so drawing takes no lock.
std::uint64_t draw_invocation_id();

// The debug span a call runs in, from its start to its result.
kelvo::platform::log::Span call_span(std::uint64_t invocation_id);

// One DescribeMountTargets through `client`'s plugins, then this
// operation's, then `overrides` when given.
kelvo::platform::Awaitable<DescribeMountTargetsResult> send(const Client& client, DescribeMountTargetsInput input,
                                                            std::optional<config::ConfigBuilder> overrides = std::nullopt);

}  // namespace qiz::sdk::yrs::describe_mount_targets
