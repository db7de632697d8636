/*
 * Turns a pod's CRI resources and annotations into VM sizes. Memory and overlay disk come from
 * byte counts in annotations, rounded up to whole MiB, and vCPUs come from the CPU shares.
 * Annotations that are absent or do not parse fall back to defaults; the one error is a memory
 * request of zero.
 */
#include "shim/vm/sizing.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "annotations/keys.hpp"
#include "shared-types/decimal.hpp"

namespace kelvo::shim::vm {

namespace {

namespace log = platform::log;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::vm";
constexpr std::uint32_t kDefaultMemoryMib = 1024;
constexpr std::uint32_t kLowMemoryMib = 151;
constexpr std::int64_t kSharesPerVcpu = 1024;
constexpr std::uint8_t kMaxVcpus = 255;
constexpr std::uint64_t kDefaultOverlayMib = 10240;
constexpr std::uint64_t kMinOverlayMib = 500;
constexpr std::uint64_t kMib = 1024 * 1024;

std::optional<std::uint64_t> annotation_number(const runtime::v1::PodSandboxConfig& config, std::string_view name) {
  const auto it = config.annotations().find(annotations::annotation_key(name));
  if (it == config.annotations().end()) return std::nullopt;
  const auto value = shared_types::parse_u64(it->second);
  if (!value) return std::nullopt;
  return *value;
}

// Dividing first avoids the overflow that adding kMib - 1 could cause near 2^64. 1048577 bytes
// give 1 + 1 = 2 MiB.
std::uint64_t mib_rounded_up(std::uint64_t bytes) { return bytes / kMib + (bytes % kMib != 0 ? 1 : 0); }

// The default for 0, otherwise whole MiB rounded up and at least the minimum.
std::uint64_t overlay_mib(std::uint64_t bytes) {
  // Zero must be tested before the minimum applies, or it would give 500 instead of the default. A
  // single byte rounds to 1 MiB and is raised to 500.
  return bytes == 0 ? kDefaultOverlayMib : std::max(mib_rounded_up(bytes), kMinOverlayMib);
}

// Whole MiB, rounded up, then up to an even count, within 32 bits.
std::uint32_t memory_mib(std::uint64_t bytes) {
  std::uint64_t mib = mib_rounded_up(bytes);
  mib = std::min<std::uint64_t>(mib, UINT32_MAX);
  // 151 MiB becomes 152. UINT32_MAX is itself odd and stays as it is, because one more would
  // become 0 in the cast.
  if (mib % 2 == 1 && mib < UINT32_MAX) ++mib;
  return static_cast<std::uint32_t>(mib);
}

std::uint8_t vcpus(std::int64_t shares) {
  if (shares < 1) return 1;
  // Checked before rounding, so the sum below cannot overflow and the result fits in 8 bits. 1024
  // shares give 1 vCPU and 1025 give 2.
  if (shares > kSharesPerVcpu * kMaxVcpus) return kMaxVcpus;
  return static_cast<std::uint8_t>((shares + kSharesPerVcpu - 1) / kSharesPerVcpu);
}

}  // namespace

std::string MachineSize::debug_string() const {
  return fmt::format("MachineSize {{ vcpu_count: {}, mem_size_mib: {} }}", vcpu_count, mem_size_mib);
}

std::uint64_t ephemeral_storage_bytes(const google::protobuf::Map<std::string, std::string>& annotations) {
  const auto found = annotations.find(annotations::annotation_key("ephemeral-storage-bytes"));
  // The result is in MiB, so the default is returned as it stands.
  if (found == annotations.end()) return kDefaultOverlayMib;
  const auto bytes = shared_types::parse_u64(found->second);
  if (!bytes) return kDefaultOverlayMib;
  log::info(kLogTarget, "CreateSandbox: ephemeral storage {} bytes", *bytes);
  return overlay_mib(*bytes);
}

std::uint64_t image_count_annotation(const runtime::v1::PodSandboxConfig& config) {
  return annotation_number(config, "image-count").value_or(0);
}

std::expected<MachineSize, VmError> sizing_from_cri_resources(const runtime::v1::PodSandboxConfig& config) {
  // Without Linux resources the struct's defaults apply, and the memory annotation is not looked
  // at.
  if (!config.has_linux() || !config.linux().has_resources()) return MachineSize{};
  const auto& resources = config.linux().resources();
  log::info(kLogTarget, "CreateSandbox: CRI resources: cpu_quota={} cpu_period={} cpu_shares={} memory_limit={}",
            resources.cpu_quota(), resources.cpu_period(), resources.cpu_shares(), resources.memory_limit_in_bytes());

  const auto requested = annotation_number(config, "memory-request-bytes");
  // A request of "0" parses, so it reaches the error below instead of the default. One byte
  // becomes 1 and then 2 MiB, which only warns.
  const std::uint32_t memory = requested ? memory_mib(*requested) : kDefaultMemoryMib;
  // The image count goes into the error and the warning; it does not change the size.
  const std::uint64_t images = image_count_annotation(config);
  if (memory == 0) return std::unexpected(VmError::no_guest_memory(images));
  if (memory < kLowMemoryMib) {
    log::warn(kLogTarget,
              "CreateSandbox: guest memory is only {} MiB ({} unique images); the guest may fail to boot or run out of "
              "memory. Increase the pod's memory request or the RuntimeClass overhead.",
              memory, images);
  }
  return MachineSize{vcpus(resources.cpu_shares()), memory};
}

}  // namespace kelvo::shim::vm
