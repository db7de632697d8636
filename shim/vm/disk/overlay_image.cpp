#include "shim/vm/disk/overlay_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/gpt/protective_mbr.hpp"
#include "platform/gpt/table.hpp"
#include "shim/vm/disk/private_partition.hpp"
#include "shim/vm/jail_paths.hpp"

namespace kelvo::shim::vm::disk {

namespace {

namespace gpt = platform::gpt;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kPrivateBytes = 50 * kMiB;
// 1 MiB: also the room kept back so the data partition's start can be aligned.
constexpr std::uint64_t kAlignmentSectors = 2048;

const gpt::Guid kLinuxData = *gpt::Guid::parse("0fc63daf-8483-4772-8e79-3d69d8477de4");

gpt::Guid data_partition_type(IntegrityMode mode) {
  switch (mode) {
    case IntegrityMode::None:
      return kLinuxData;
    case IntegrityMode::IntegrityDisk:
      return *gpt::Guid::parse("b50aecbb-2e04-4932-a725-3b0948094f95");
    case IntegrityMode::IntegrityMemory:
      return *gpt::Guid::parse("278f8627-8e77-47dc-8b92-abeb6abe817a");
  }
  return kLinuxData;
}

std::unexpected<VmError> api_error(std::string_view what, const platform::Error& error) {
  return std::unexpected(VmError::api(fmt::format("{}: {}", what, error.to_string())));
}

// The protective MBR and the GPT with the private partition (when asked for) and the data partition.
std::expected<void, VmError> write_partition_table(int fd, std::uint64_t sectors, bool format_overlay,
                                                   IntegrityMode integrity_mode) {
  const auto mbr = gpt::protective_mbr(sectors);
  const std::string_view mbr_bytes(reinterpret_cast<const char*>(mbr.data()), mbr.size());
  if (auto written = platform::fs::write_all(fd, mbr_bytes); !written) {
    return api_error("write protective MBR", written.error());
  }
  auto table = gpt::Table::create(fd);
  if (!table) return api_error("create GPT", table.error());
  if (format_overlay) {
    auto added = table->add_partition(u"STONELANTERN-PRIVATE", kPrivateBytes, kLinuxData, 0, kAlignmentSectors);
    if (!added) return api_error("add PRIVATE partition", added.error());
  }
  std::uint64_t data_sectors = 0;
  for (const gpt::Extent& extent : table->free_extents()) data_sectors = std::max(data_sectors, extent.sectors());
  std::optional<std::uint64_t> data_alignment;
  if (!format_overlay) {
    data_sectors = data_sectors < kAlignmentSectors ? 0 : data_sectors - kAlignmentSectors;
    data_alignment = kAlignmentSectors;
  }
  auto added = table->add_partition(u"STONELANTERN-DATA", data_sectors * gpt::kSectorSize,
                                    data_partition_type(integrity_mode), 0, data_alignment);
  if (!added) return api_error("add DATA partition", added.error());
  if (auto written = table->write(fd); !written) return api_error("write GPT", written.error());
  return {};
}

// Formats partition 1 of the table as it reads back from the image.
std::expected<void, VmError> format_private(const std::filesystem::path& image_path, int fd) {
  auto table = gpt::Table::read(fd);
  if (!table) return api_error("re-read GPT", table.error());
  const gpt::Partition* partition = table->partition(1);
  if (partition == nullptr) return std::unexpected(VmError::api("PRIVATE partition not found after write"));
  const std::uint64_t offset = partition->first_lba * gpt::kSectorSize;
  const std::uint64_t size = (partition->last_lba - partition->first_lba + 1) * gpt::kSectorSize;
  return format_private_partition(image_path, fd, offset, size);
}

std::expected<void, VmError> build_overlay_image(const std::filesystem::path& image_path, std::uint64_t size_mib,
                                                 bool format_overlay, IntegrityMode integrity_mode, std::uint32_t uid,
                                                 std::uint32_t gid) {
  // A zero byte would cut the path short for open(2) and for the tools alike.
  if (image_path.native().find('\0') != std::string::npos) return std::unexpected(VmError::io_errno(EINVAL));
  if (size_mib > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / kMiB) {
    return std::unexpected(VmError::io_errno(EFBIG));
  }
  // The jail root belongs to the sandbox user: never follow a link planted
  // there, and give the ownership of exactly the file written.
  const platform::fs::UniqueFd fd(
      ::open(image_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(VmError::io_errno(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(size_mib * kMiB)) != 0) return std::unexpected(VmError::io_errno(errno));

  const std::uint64_t sectors = size_mib * kMiB / gpt::kSectorSize;
  if (auto written = write_partition_table(fd.get(), sectors, format_overlay, integrity_mode); !written) {
    return written;
  }
  if (format_overlay) {
    if (auto formatted = format_private(image_path, fd.get()); !formatted) return formatted;
  }
  if (::fchown(fd.get(), uid, gid) != 0) {
    return std::unexpected(chown_error(image_path, errno));
  }
  return {};
}

}  // namespace

platform::Awaitable<std::expected<void, VmError>> create_overlay_image(platform::async::BlockingPool& pool,
                                                                       std::filesystem::path image_path,
                                                                       std::uint64_t size_mib, bool format_overlay,
                                                                       IntegrityMode integrity_mode, std::uint32_t uid,
                                                                       std::uint32_t gid) {
  // All of it blocks; on the pool it also runs to the end when the launch is
  // abandoned, so the loop device and mount are always released.
  auto build = [image_path = std::move(image_path), size_mib, format_overlay, integrity_mode, uid, gid] {
    return build_overlay_image(image_path, size_mib, format_overlay, integrity_mode, uid, gid);
  };
  auto built = co_await pool.run(std::move(build));
  if (!built) co_return std::unexpected(VmError::io(platform::async::background_task_failed_code()));
  co_return std::move(*built);
}

}  // namespace kelvo::shim::vm::disk
