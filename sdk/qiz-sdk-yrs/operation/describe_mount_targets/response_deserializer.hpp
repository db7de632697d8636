#pragma once

#include <expected>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets_error.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/input_output.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

// A 2xx response's page of mount targets, or the error any other status
// carries. Whatever the body holds, the result is a value: a body that does
// not read ends as UnhandledError with the read error as its cause. Its
// record goes into `span`, the span of the call it reads for.
std::expected<DescribeMountTargetsOutput, DescribeMountTargetsError> deserialize_response(
    const forgix::runtime_api::HttpResponse& response, const kelvo::platform::log::Span& span);

}  // namespace qiz::sdk::yrs::describe_mount_targets
