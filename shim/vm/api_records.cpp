/*
 * Turns drive settings into the JSON bodies sent to the VM monitor. Plain per-second limits first
 * become token buckets through to_config(), and the serializers then write the records out,
 * leaving unset optional fields out. Text is checked for UTF-8 before any JSON is built.
 */
#include "shim/vm/api_records.hpp"

#include <nlohmann/json.hpp>

#include "shared-types/unicode.hpp"

namespace kelvo::shim::vm {

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
// The monitor refills a bucket over this many milliseconds.
constexpr std::uint64_t kRefillMillis = 1000;

// Zero yields no bucket rather than one of size 0. A rate of 5000 yields size 5000 with a refill
// time of 1000, which is 5000 per second.
std::optional<TokenBucketConfig> bucket_for(std::uint64_t per_second) {
  if (per_second == 0) return std::nullopt;
  return TokenBucketConfig{per_second, kRefillMillis};
}

nlohmann::ordered_json bucket_json(const TokenBucketConfig& bucket) {
  return {{"size", bucket.size}, {"refill_time", bucket.refill_time}};
}

bool valid_path(const std::filesystem::path& path) { return shared_types::is_valid_utf8(path.native()); }

}  // namespace

RateLimiterConfig DriveRateLimit::to_config() const {
  return RateLimiterConfig{bucket_for(bandwidth), bucket_for(ops)};
}

nlohmann::ordered_json rate_limiter_json(const RateLimiterConfig& limiter) {
  // Starts as an explicit object because a default-constructed JSON value is null and would be
  // dumped as "null", not "{}", when neither bucket is set.
  auto document = nlohmann::ordered_json::object();
  if (limiter.bandwidth) document["bandwidth"] = bucket_json(*limiter.bandwidth);
  if (limiter.ops) document["ops"] = bucket_json(*limiter.ops);
  return document;
}

platform::Result<std::string> to_json(const DriveConfig& drive) {
  // This has to come before dump(), which by default throws on invalid UTF-8. A bad drive id is
  // reported with the same path message.
  if (!valid_path(drive.path_on_host) || !shared_types::is_valid_utf8(drive.drive_id)) {
    return std::unexpected(platform::Error(std::string(kInvalidPath)));
  }
  nlohmann::ordered_json document = {{"drive_id", drive.drive_id},
                                     {"path_on_host", drive.path_on_host.native()},
                                     {"is_root_device", drive.is_root_device},
                                     {"is_read_only", drive.is_read_only}};
  if (drive.rate_limiter) document["rate_limiter"] = rate_limiter_json(*drive.rate_limiter);
  if (drive.cache_type) document["cache_type"] = *drive.cache_type == CacheType::Unsafe ? "Unsafe" : "Writeback";
  if (drive.dmb_size_mib) document["dmb_size_mib"] = *drive.dmb_size_mib;
  return document.dump();
}

platform::Result<std::string> to_json(const DrivePatch& patch) {
  if ((patch.path_on_host && !valid_path(*patch.path_on_host)) || !shared_types::is_valid_utf8(patch.drive_id)) {
    return std::unexpected(platform::Error(std::string(kInvalidPath)));
  }
  nlohmann::ordered_json document = {{"drive_id", patch.drive_id}};
  // An absent field leaves its key out, whereas a limiter without buckets is still written: id
  // "d1" with such a limiter gives {"drive_id":"d1","rate_limiter":{}}.
  if (patch.path_on_host) document["path_on_host"] = patch.path_on_host->native();
  if (patch.rate_limiter) document["rate_limiter"] = rate_limiter_json(*patch.rate_limiter);
  return document.dump();
}

}  // namespace kelvo::shim::vm
