#pragma once

#include <optional>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::runtime::retry_after {

// The service's retry hint: x-vrx-retry-after in whole milliseconds ("+"
// allowed in front, nothing else around the digits); nothing when there is
// no response, no such header or no such number.
std::optional<qiz::forgix::types::Duration> retry_after_header(
    const qiz::forgix::runtime_api::InterceptorContext& context);

}  // namespace qiz::runtime::retry_after
