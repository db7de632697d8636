/*
 * Creates, reads, edits and writes GUID partition tables. A Table starts from create(), which
 * sizes it by the file, or from read(), which checks the header before it relies on its fields.
 * add_partition() takes its space from free_extents() and changes memory only; write() then
 * encodes everything into both copies. partitions_ stays sorted by number, not by position on
 * disk, and both add_partition() and partitions() depend on that order.
 */
#include "platform/gpt/table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/gpt/crc32.hpp"
#include "platform/gpt/detail/little_endian.hpp"

namespace kelvo::platform::gpt {

namespace {

using detail::get_le;
using detail::put_le;

constexpr std::uint32_t kEntryCount = 128;
constexpr std::uint32_t kEntrySize = 128;
// 128 * 128 / 512 = 32 sectors for each copy of the entry array.
constexpr std::uint64_t kEntrySectors = kEntryCount * kEntrySize / kSectorSize;
constexpr std::uint32_t kHeaderSize = 92;
constexpr std::uint32_t kRevision = 0x00010000;
constexpr std::size_t kNameUnits = 36;
constexpr std::array<std::uint8_t, 8> kSignature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Protective MBR, primary header and entries, backup entries and header, one usable sector.
constexpr std::uint64_t kMinSectors = 2 * (1 + kEntrySectors) + 2;

using Sector = std::array<std::uint8_t, kSectorSize>;
using EntryArray = std::array<std::uint8_t, kEntryCount * kEntrySize>;

// Where a header sits and which other places it names.
struct HeaderPlace {
  std::uint64_t my_lba;
  std::uint64_t alternate_lba;
  std::uint64_t entries_lba;
};

// Writes all of data or fails. pwrite may accept only part of it, so the loop continues at the
// byte after the last one written; a call interrupted by a signal is repeated.
Result<void> write_at(int fd, std::uint64_t lba, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(lba * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(fmt::format("write LBA {}", lba), errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Fills all of data or fails. End of file counts as an error, so a truncated image is not taken
// for one that ends in zeros.
Result<void> read_at(int fd, std::uint64_t lba, std::span<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(lba * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(fmt::format("read LBA {}", lba), errno));
    if (n == 0) return std::unexpected(Error(fmt::format("read LBA {}: end of file", lba)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Rounds up to a multiple of alignment, which must not be zero: 34 with alignment 8 gives 41 / 8 *
// 8 = 40. If the sum wraps, the result is below lba, and add_partition() tests for that.
std::uint64_t align_up(std::uint64_t lba, std::uint64_t alignment) {
  return (lba + alignment - 1) / alignment * alignment;
}

// Expects out to be zeroed, since units after the name are not written and decode_entry() ends a
// name at the first zero. The name may have at most 36 units: 56 + 2 * 36 is exactly the entry
// size.
void encode_entry(std::span<std::uint8_t> out, const Partition& partition) {
  const auto type = partition.type.to_disk();
  const auto guid = partition.guid.to_disk();
  std::ranges::copy(type, out.begin());
  std::ranges::copy(guid, out.begin() + 16);
  put_le(out, 32, partition.first_lba);
  put_le(out, 40, partition.last_lba);
  put_le(out, 48, partition.attributes);
  for (std::size_t i = 0; i < partition.name.size(); ++i) put_le<std::uint16_t>(out, 56 + 2 * i, partition.name[i]);
}

Partition decode_entry(std::span<const std::uint8_t> in, std::uint32_t number) {
  Partition partition;
  partition.number = number;
  partition.type = Guid::from_disk(in.subspan<0, 16>());
  partition.guid = Guid::from_disk(in.subspan<16, 16>());
  partition.first_lba = get_le<std::uint64_t>(in, 32);
  partition.last_lba = get_le<std::uint64_t>(in, 40);
  partition.attributes = get_le<std::uint64_t>(in, 48);
  // A name that fills all 36 units has no terminator, so the count must bound the loop as well.
  for (std::size_t i = 0; i < kNameUnits; ++i) {
    const auto unit = get_le<std::uint16_t>(in, 56 + 2 * i);
    if (unit == 0) break;
    partition.name.push_back(static_cast<char16_t>(unit));
  }
  return partition;
}

// put_le writes as many bytes as its value's type has, so the types of the constants and of the
// HeaderPlace members set the field widths on disk. Changing one would overwrite or leave out
// neighbouring bytes.
Sector encode_header(const Table& table, const HeaderPlace& place, std::uint32_t entries_crc) {
  Sector sector{};
  std::ranges::copy(kSignature, sector.begin());
  put_le(sector, 8, kRevision);
  put_le(sector, 12, kHeaderSize);
  put_le(sector, 24, place.my_lba);
  put_le(sector, 32, place.alternate_lba);
  put_le(sector, 40, table.first_usable_lba());
  put_le(sector, 48, table.last_usable_lba());
  const auto disk_guid = table.disk_guid().to_disk();
  std::ranges::copy(disk_guid, sector.begin() + 56);
  put_le(sector, 72, place.entries_lba);
  put_le(sector, 80, kEntryCount);
  put_le(sector, 84, kEntrySize);
  put_le(sector, 88, entries_crc);
  // The header CRC covers the header with its own field zero.
  put_le(sector, 16, crc32(std::span(sector).first(kHeaderSize)));
  return sector;
}

}  // namespace

// Works from whole sectors; a partial one at the end is ignored. For 2048 sectors the backup
// header is at 2047, the backup entries at 2015 to 2046, and the usable range is 34 to 2014. At
// the minimum of 68 sectors, first and last usable LBA are both 34.
Result<Table> Table::create(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno("stat", errno));
  const std::uint64_t sectors = static_cast<std::uint64_t>(st.st_size) / kSectorSize;
  if (sectors < kMinSectors) {
    return std::unexpected(Error(fmt::format("disk of {} sectors is too small for a GPT", sectors)));
  }
  auto disk_guid = Guid::random_v4();
  if (!disk_guid) return std::unexpected(std::move(disk_guid.error()));
  const std::uint64_t backup_lba = sectors - 1;
  return Table(*disk_guid, backup_lba, 2 + kEntrySectors, backup_lba - kEntrySectors - 1);
}

// Goes from the signature to the header size, the header CRC, the entry array and its CRC, and
// only then to the LBAs. The backup header is not consulted when the primary one fails.
Result<Table> Table::read(int fd) {
  Sector sector{};
  if (auto got = read_at(fd, 1, sector); !got) return std::unexpected(std::move(got.error()));
  if (!std::equal(kSignature.begin(), kSignature.end(), sector.begin())) {
    return std::unexpected(Error("no GPT header at LBA 1"));
  }
  const auto header_size = get_le<std::uint32_t>(sector, 12);
  // The size sets how many bytes the CRC covers, so it must be bounded before first() uses it; the
  // upper bound is the one sector that was read.
  if (header_size < kHeaderSize || header_size > kSectorSize) {
    return std::unexpected(Error(fmt::format("invalid GPT header size {}", header_size)));
  }
  const auto header_crc = get_le<std::uint32_t>(sector, 16);
  // The CRC was computed with its own field zero, so that field is cleared in a copy.
  Sector unsummed = sector;
  put_le<std::uint32_t>(unsummed, 16, 0);
  if (crc32(std::span(unsummed).first(header_size)) != header_crc) {
    return std::unexpected(Error("GPT header CRC mismatch"));
  }
  const auto entry_count = get_le<std::uint32_t>(sector, 80);
  const auto entry_size = get_le<std::uint32_t>(sector, 84);
  // EntryArray and the numbering have these dimensions fixed, so a table of another shape is
  // refused rather than read in part.
  if (entry_count != kEntryCount || entry_size != kEntrySize) {
    return std::unexpected(
        Error(fmt::format("unsupported GPT entry array: {} entries of {} bytes", entry_count, entry_size)));
  }
  EntryArray entries{};
  if (auto got = read_at(fd, get_le<std::uint64_t>(sector, 72), entries); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (crc32(entries) != get_le<std::uint32_t>(sector, 88)) {
    return std::unexpected(Error("GPT partition entry array CRC mismatch"));
  }

  Table table(Guid::from_disk(std::span(sector).subspan<56, 16>()), get_le<std::uint64_t>(sector, 32),
              get_le<std::uint64_t>(sector, 40), get_le<std::uint64_t>(sector, 48));
  // write() puts the backup entries just before the backup header; they must not reach usable sectors.
  // Differences, not sums: the fields are untrusted and a sum could wrap.
  if (get_le<std::uint64_t>(sector, 24) != 1 || table.first_usable_lba_ < 2 + kEntrySectors ||
      table.first_usable_lba_ > table.last_usable_lba_ || table.backup_lba_ <= table.last_usable_lba_ ||
      table.backup_lba_ - table.last_usable_lba_ <= kEntrySectors) {
    return std::unexpected(Error("GPT header LBAs are inconsistent"));
  }
  // Walking the entries in order gives partitions_ its order by number. Unused entries are skipped
  // but still count, so numbers may have gaps.
  for (std::uint32_t index = 0; index < kEntryCount; ++index) {
    auto partition = decode_entry(std::span(entries).subspan(index * kEntrySize, kEntrySize), index + 1);
    if (partition.type.is_zero()) continue;
    if (partition.first_lba < table.first_usable_lba_ || partition.last_lba < partition.first_lba ||
        partition.last_lba > table.last_usable_lba_) {
      return std::unexpected(Error(fmt::format("partition {} lies outside the usable LBAs", partition.number)));
    }
    table.partitions_.push_back(std::move(partition));
  }
  return table;
}

// Takes the lowest free number and the first extent on disk that fits, not the tightest. The table
// changes only at the insert, so a failed call leaves it as it was.
Result<std::uint32_t> Table::add_partition(std::u16string_view name, std::uint64_t size_bytes, const Guid& type,
                                           std::uint64_t attributes, std::optional<std::uint64_t> alignment_sectors) {
  if (size_bytes == 0) return std::unexpected(Error("partition size must not be zero"));
  if (name.size() > kNameUnits) {
    return std::unexpected(
        Error(fmt::format("partition name of {} UTF-16 code units is longer than {}", name.size(), kNameUnits)));
  }
  if (type.is_zero()) return std::unexpected(Error("the zero partition type marks an unused entry"));
  // An absent alignment compares unequal to 0 and passes; it becomes 1 below.
  if (alignment_sectors == 0) return std::unexpected(Error("partition alignment must not be zero"));

  // Numbers are taken in order, so the lowest one no partition has is the first gap.
  std::uint32_t number = 1;
  for (const Partition& partition : partitions_) {
    if (partition.number != number) break;
    ++number;
  }
  if (number > kEntryCount) {
    return std::unexpected(Error(fmt::format("all {} partition entries are in use", kEntryCount)));
  }

  // Rounds up without adding to size_bytes, which could wrap: 1025 bytes give 2 + 1 = 3 sectors.
  const std::uint64_t sectors = size_bytes / kSectorSize + (size_bytes % kSectorSize != 0 ? 1 : 0);
  const std::uint64_t alignment = alignment_sectors.value_or(1);
  for (const Extent& extent : free_extents()) {
    const std::uint64_t first = align_up(extent.first_lba, alignment);
    // The first test catches a wrapped align_up(), the second keeps the subtraction from going
    // below zero. Extent 34 to 100 with alignment 64 starts at 64 and leaves 37 sectors.
    if (first < extent.first_lba || first > extent.last_lba || extent.last_lba - first + 1 < sectors) continue;
    auto guid = Guid::random_v4();
    if (!guid) return std::unexpected(std::move(guid.error()));
    Partition partition;
    partition.number = number;
    partition.type = type;
    partition.guid = *guid;
    partition.first_lba = first;
    partition.last_lba = first + sectors - 1;
    partition.attributes = attributes;
    partition.name = name;
    // Inserting before the first higher number keeps partitions_ sorted, which the search for a
    // gap above needs.
    const auto at = std::ranges::find_if(partitions_, [&](const Partition& p) { return p.number > number; });
    partitions_.insert(at, std::move(partition));
    return number;
  }
  return std::unexpected(Error(fmt::format("no free extent holds {} sectors", sectors)));
}

// Sweeps the partitions by start, with next as the lowest sector not yet passed. For usable LBAs
// 34 to 2014 and one partition at 100 to 199, the result is 34 to 99 and 200 to 2014. Pointers are
// sorted so that partitions_ keeps its own order.
std::vector<Extent> Table::free_extents() const {
  std::vector<const Partition*> by_start;
  for (const Partition& partition : partitions_) by_start.push_back(&partition);
  std::ranges::sort(by_start, {}, &Partition::first_lba);
  std::vector<Extent> extents;
  std::uint64_t next = first_usable_lba_;
  for (const Partition* partition : by_start) {
    if (partition->first_lba > next) extents.push_back(Extent{next, partition->first_lba - 1});
    // max keeps next from moving back when a partition ends before an earlier one does.
    next = std::max(next, partition->last_lba + 1);
  }
  if (next <= last_usable_lba_) extents.push_back(Extent{next, last_usable_lba_});
  return extents;
}

// Entries no partition uses stay zero, and read() skips them by their zero type. The primary copy
// is written before the backup, each with its entries ahead of its header; an error stops at once
// and leaves the earlier writes in place. Sector 0 is not touched.
Result<void> Table::write(int fd) const {
  EntryArray entries{};
  for (const Partition& partition : partitions_) {
    encode_entry(std::span(entries).subspan((partition.number - 1) * kEntrySize, kEntrySize), partition);
  }
  const std::uint32_t entries_crc = crc32(entries);
  const HeaderPlace primary{1, backup_lba_, 2};
  // The two headers name each other, so their own CRCs differ, while both carry the same entries
  // CRC.
  const HeaderPlace backup{backup_lba_, 1, backup_lba_ - kEntrySectors};
  for (const HeaderPlace& place : {primary, backup}) {
    if (auto written = write_at(fd, place.entries_lba, entries); !written) return written;
    if (auto written = write_at(fd, place.my_lba, encode_header(*this, place, entries_crc)); !written) return written;
  }
  return {};
}

// Returns null for a number not in use. The pointer refers into partitions_, so a later successful
// add_partition() may invalidate it.
const Partition* Table::partition(std::uint32_t number) const {
  const auto found = std::ranges::find(partitions_, number, &Partition::number);
  return found == partitions_.end() ? nullptr : &*found;
}

}  // namespace kelvo::platform::gpt
