#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/gpt/guid.hpp"

// GUID partition tables (UEFI specification, chapter 5) on image files with
// 512-byte logical blocks.
namespace kelvo::platform::gpt {

inline constexpr std::uint64_t kSectorSize = 512;

struct Partition {
  std::uint32_t number = 0;  // 1 + the index of its entry
  Guid type;
  Guid guid;
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;  // inclusive
  std::uint64_t attributes = 0;
  std::u16string name;
};

// A run of sectors no partition uses, inclusive at both ends.
struct Extent {
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;

  std::uint64_t sectors() const { return last_lba - first_lba + 1; }
};

// A partition table held in memory; nothing reaches the file before write().
// Tables have 128 entries of 128 bytes: primary header at LBA 1, its entries
// from LBA 2, the backup entries and header in the last 33 sectors.
class Table {
 public:
  // An empty table for the whole of the file `fd`, with a random disk GUID.
  static Result<Table> create(int fd);
  // The table of the file `fd`, from its primary header, with both CRCs checked.
  static Result<Table> read(int fd);

  // Adds a partition of `size_bytes` (rounded up to whole sectors) in the
  // first free extent that holds it, starting at a multiple of
  // `alignment_sectors` when given. Returns its number.
  Result<std::uint32_t> add_partition(std::u16string_view name, std::uint64_t size_bytes, const Guid& type,
                                      std::uint64_t attributes, std::optional<std::uint64_t> alignment_sectors);

  // The free extents between the first and last usable LBA, in disk order.
  std::vector<Extent> free_extents() const;

  // Writes the primary and backup headers and entry arrays.
  Result<void> write(int fd) const;

  const Guid& disk_guid() const { return disk_guid_; }
  std::uint64_t first_usable_lba() const { return first_usable_lba_; }
  std::uint64_t last_usable_lba() const { return last_usable_lba_; }
  // Where the backup header lives: the last sector of the disk.
  std::uint64_t backup_lba() const { return backup_lba_; }
  // The partitions in use, by number.
  std::span<const Partition> partitions() const { return partitions_; }
  const Partition* partition(std::uint32_t number) const;

 private:
  Table(Guid disk_guid, std::uint64_t backup_lba, std::uint64_t first_usable_lba, std::uint64_t last_usable_lba)
      : disk_guid_(disk_guid),
        backup_lba_(backup_lba),
        first_usable_lba_(first_usable_lba),
        last_usable_lba_(last_usable_lba) {}

  Guid disk_guid_;
  std::uint64_t backup_lba_;
  std::uint64_t first_usable_lba_;
  std::uint64_t last_usable_lba_;
  std::vector<Partition> partitions_;
};

}  // namespace kelvo::platform::gpt
