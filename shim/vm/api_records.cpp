#include "shim/vm/api_records.hpp"

#include "shared-types/unicode.hpp"
#include "shim/vm/json_writer.hpp"

namespace kelvo::shim::vm {

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
// The monitor refills a bucket over this many milliseconds.
constexpr std::uint64_t kRefillMillis = 1000;

std::optional<TokenBucketConfig> bucket_for(std::uint64_t per_second) {
  if (per_second == 0) return std::nullopt;
  return TokenBucketConfig{per_second, kRefillMillis};
}

void write_bucket(JsonObjectWriter& parent, std::string_view key, const TokenBucketConfig& bucket) {
  auto writer = parent.object(key);
  writer.u64("size", bucket.size);
  writer.u64("refill_time", bucket.refill_time);
  writer.finish();
}

void write_rate_limiter(JsonObjectWriter& parent, const RateLimiterConfig& limiter) {
  auto writer = parent.object("rate_limiter");
  if (limiter.bandwidth) write_bucket(writer, "bandwidth", *limiter.bandwidth);
  if (limiter.ops) write_bucket(writer, "ops", *limiter.ops);
  writer.finish();
}

bool valid_path(const std::filesystem::path& path) { return shared_types::is_valid_utf8(path.native()); }

}  // namespace

RateLimiterConfig DriveRateLimit::to_config() const {
  return RateLimiterConfig{bucket_for(bandwidth), bucket_for(ops)};
}

platform::Result<std::string> to_json(const DriveConfig& drive) {
  if (!valid_path(drive.path_on_host) || !shared_types::is_valid_utf8(drive.drive_id)) {
    return std::unexpected(platform::Error(std::string(kInvalidPath)));
  }
  std::string out;
  out.reserve(128);
  JsonObjectWriter writer(out);
  writer.string("drive_id", drive.drive_id);
  writer.string("path_on_host", drive.path_on_host.native());
  writer.boolean("is_root_device", drive.is_root_device);
  writer.boolean("is_read_only", drive.is_read_only);
  if (drive.rate_limiter) write_rate_limiter(writer, *drive.rate_limiter);
  if (drive.cache_type) writer.string("cache_type", *drive.cache_type == CacheType::Unsafe ? "Unsafe" : "Writeback");
  if (drive.dmb_size_mib) writer.u32("dmb_size_mib", *drive.dmb_size_mib);
  writer.finish();
  return out;
}

platform::Result<std::string> to_json(const DrivePatch& patch) {
  if ((patch.path_on_host && !valid_path(*patch.path_on_host)) || !shared_types::is_valid_utf8(patch.drive_id)) {
    return std::unexpected(platform::Error(std::string(kInvalidPath)));
  }
  std::string out;
  JsonObjectWriter writer(out);
  writer.string("drive_id", patch.drive_id);
  if (patch.path_on_host) writer.string("path_on_host", patch.path_on_host->native());
  if (patch.rate_limiter) write_rate_limiter(writer, *patch.rate_limiter);
  writer.finish();
  return out;
}

}  // namespace kelvo::shim::vm
