#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/clock.hpp"
#include "platform/async/leaky_bucket.hpp"
#include "shim/throttle/throttle.hpp"

// Rate limiters that report to a sandbox's throttle registry.
namespace kelvo::shim::throttle {

// A limiter and the report entry its users count drops and waits in.
struct Limiter {
  std::shared_ptr<platform::async::LeakyBucket> bucket;
  std::shared_ptr<ThrottleStats> stats;
};

// A limiter registered under `name`; `no_byte_count` for limiters of events.
Limiter register_limiter(ThrottleRegistry& registry, std::string name, bool no_byte_count,
                         platform::async::Clock& clock, platform::async::LeakyBucketConfig config);

// The container-log limiter: `bytes_per_second` bytes a second, full at the
// start, registered as "log"; nothing for 0. Rates above the largest signed
// 64-bit value are cut to it.
std::optional<Limiter> new_log_limiter(ThrottleRegistry& registry, std::uint64_t bytes_per_second,
                                       platform::async::Clock& clock);

// The guest OOM event limiter: one event every 2 s, one at the start,
// registered as "oom" (a limiter of events).
Limiter new_oom_throttle(ThrottleRegistry& registry, platform::async::Clock& clock);

}  // namespace kelvo::shim::throttle
