#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/error/error.hpp"

namespace kelvo::shim::vm {

// A token bucket of the VM monitor's rate limiters.
struct TokenBucketConfig {
  std::uint64_t size = 0;
  std::uint64_t refill_time = 0;
};

// No bucket set means no limit; it is sent as "{}".
struct RateLimiterConfig {
  std::optional<TokenBucketConfig> bandwidth;
  std::optional<TokenBucketConfig> ops;
};

enum class CacheType { Unsafe, Writeback };

// The full drive record, the body of "PUT /drives/<id>".
struct DriveConfig {
  std::string drive_id;
  std::filesystem::path path_on_host;
  bool is_root_device = false;
  bool is_read_only = false;
  std::optional<RateLimiterConfig> rate_limiter;
  std::optional<CacheType> cache_type;
  std::optional<std::uint32_t> dmb_size_mib;
};

// The body of "PATCH /drives/<id>".
struct DrivePatch {
  std::string drive_id;
  std::optional<std::filesystem::path> path_on_host;
  std::optional<RateLimiterConfig> rate_limiter;
};

// A drive's limits as the shim states them: bytes and operations per second, 0 for none.
struct DriveRateLimit {
  // Not an aggregate: coroutines take it by value.
  DriveRateLimit(std::uint64_t bytes_per_second = 0, std::uint64_t ops_per_second = 0)
      : bandwidth(bytes_per_second), ops(ops_per_second) {}

  std::uint64_t bandwidth;
  std::uint64_t ops;

  RateLimiterConfig to_config() const;
};

// The compact JSON documents; the only failure is a path that is not valid
// UTF-8: "path contains invalid UTF-8 characters".
platform::Result<std::string> to_json(const DriveConfig& drive);
platform::Result<std::string> to_json(const DrivePatch& patch);

// A limiter as a member value of those documents: "{}" when no bucket is set.
nlohmann::ordered_json rate_limiter_json(const RateLimiterConfig& limiter);

}  // namespace kelvo::shim::vm
