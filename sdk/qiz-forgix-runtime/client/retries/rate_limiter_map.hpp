#pragma once

#include <optional>

#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"

namespace qiz::forgix::runtime::client::retries {

// The limiter of a Default partition from the process-wide map, made at
// `now_secs` on first use. Entries stay until the process ends.
ClientRateLimiter rate_limiter_for_partition(const RetryPartition& partition, double now_secs);

// The map's limiter for `partition`, without making one.
std::optional<ClientRateLimiter> find_rate_limiter(const RetryPartition& partition);

}  // namespace qiz::forgix::runtime::client::retries
