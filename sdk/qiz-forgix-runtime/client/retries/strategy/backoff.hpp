#pragma once

#include <cstdint>
#include <optional>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {

// The delay before retrying after attempt number `attempts` failed with
// `error`: the rate limiter's delay when it asked for one (capped by
// max_backoff), else the exponential term capped by max_backoff times the
// jitter factor `r` in [0, 1], bounded by the server's hint when it sent one.
// Written into `span`, the call's.
types::Duration retry_delay(const runtime_api::RetryConfig& config, const runtime_api::RetryableError& error,
                            std::uint32_t attempts, double r, std::optional<types::Duration> limiter_delay,
                            const kelvo::platform::log::Span& span);

}  // namespace qiz::forgix::runtime::client::retries::strategy
