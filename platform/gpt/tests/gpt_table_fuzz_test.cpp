#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/gpt/crc32.hpp"
#include "platform/gpt/detail/little_endian.hpp"
#include "platform/gpt/table.hpp"

namespace {

namespace gpt = kelvo::platform::gpt;
using kelvo::platform::fs::UniqueFd;

constexpr std::size_t kSector = gpt::kSectorSize;
constexpr std::size_t kEntryBytes = 128 * 128;
// Round trips through write() only for disks whose backup header lies this close.
constexpr std::uint64_t kMaxRewrittenSectors = 1 << 16;

UniqueFd memfd_with(std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::memfd_create("gpt-fuzz", MFD_CLOEXEC));
  if (!fd) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// Gives the primary header the CRCs its fields call for, so that mutations
// reach the checks behind the two CRC comparisons.
void fix_crcs(std::vector<std::uint8_t>& image) {
  if (image.size() < 2 * kSector) return;
  const std::span header = std::span(image).subspan(kSector, kSector);
  const std::uint64_t entries_lba = gpt::detail::get_le<std::uint64_t>(header, 72);
  if (entries_lba < image.size() / kSector && image.size() - entries_lba * kSector >= kEntryBytes) {
    const auto entries = std::span(image).subspan(entries_lba * kSector, kEntryBytes);
    gpt::detail::put_le<std::uint32_t>(header, 88, gpt::crc32(entries));
  }
  const std::uint32_t header_size = gpt::detail::get_le<std::uint32_t>(header, 12);
  if (header_size > kSector) return;
  gpt::detail::put_le<std::uint32_t>(header, 16, 0);
  gpt::detail::put_le<std::uint32_t>(header, 16, gpt::crc32(header.first(header_size)));
}

void check_layout(const gpt::Table& table) {
  // write() puts the backup entries in the 32 sectors before the backup header.
  if (table.backup_lba() <= table.last_usable_lba() || table.backup_lba() - table.last_usable_lba() <= 32) {
    std::abort();
  }
  std::uint32_t last_number = 0;
  for (const gpt::Partition& partition : table.partitions()) {
    if (partition.number <= last_number || partition.number > 128) std::abort();
    if (partition.first_lba < table.first_usable_lba() || partition.last_lba > table.last_usable_lba() ||
        partition.first_lba > partition.last_lba || partition.type.is_zero() || partition.name.size() > 36) {
      std::abort();
    }
    last_number = partition.number;
  }
  std::uint64_t next = table.first_usable_lba();
  for (const gpt::Extent& extent : table.free_extents()) {
    if (extent.first_lba < next || extent.first_lba > extent.last_lba || extent.last_lba > table.last_usable_lba()) {
      std::abort();
    }
    for (const gpt::Partition& partition : table.partitions()) {
      if (partition.first_lba <= extent.last_lba && extent.first_lba <= partition.last_lba) std::abort();
    }
    next = extent.last_lba + 1;
  }
}

}  // namespace

// The first byte asks for the CRCs to be fixed up; the rest is a disk image.
// Reading never crashes; a table that reads back keeps its partitions in the
// usable sectors, adding to it keeps that true, and writing it gives a disk
// that reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> image(data + 1, data + size);
  if ((data[0] & 1) != 0) fix_crcs(image);
  const UniqueFd disk = memfd_with(image);
  auto table = gpt::Table::read(disk.get());
  if (!table) return 0;
  check_layout(*table);

  const auto type = gpt::Guid::parse("0fc63daf-8483-4772-8e79-3d69d8477de4");
  const std::uint64_t alignment = data[0] >> 1;
  (void)table->add_partition(u"fuzz", (alignment + 1) * kSector, *type, 0,
                             alignment == 0 ? std::nullopt : std::optional<std::uint64_t>(alignment));
  check_layout(*table);

  if (table->backup_lba() >= kMaxRewrittenSectors) return 0;
  const UniqueFd copy = memfd_with({});
  if (!table->write(copy.get())) std::abort();
  auto reread = gpt::Table::read(copy.get());
  if (!reread || reread->disk_guid() != table->disk_guid() ||
      reread->partitions().size() != table->partitions().size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < table->partitions().size(); ++i) {
    const gpt::Partition& want = table->partitions()[i];
    const gpt::Partition& got = reread->partitions()[i];
    if (got.number != want.number || got.type != want.type || got.guid != want.guid ||
        got.first_lba != want.first_lba || got.last_lba != want.last_lba || got.attributes != want.attributes ||
        got.name != want.name) {
      std::abort();
    }
  }
  return 0;
}
