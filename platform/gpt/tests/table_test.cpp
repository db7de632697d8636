/*
 * Exercises the partition table against sparse image files that stand for disks. A test creates a
 * table from an image's size, adds partitions in memory and writes the result; the image is then
 * examined byte by byte, by sgdisk and sfdisk, or by reading it back. Damage tests alter the
 * written bytes before reading, and placement tests stay in memory. Sizes passed to add_partition
 * are in bytes, while alignments and positions are in sectors.
 */
#include "platform/gpt/table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/unique_fd.hpp"
#include "platform/gpt/crc32.hpp"
#include "platform/gpt/detail/little_endian.hpp"
#include "platform/gpt/protective_mbr.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::gpt {
namespace {

using platform::fs::UniqueFd;

const Guid kLinuxData = *Guid::parse("0fc63daf-8483-4772-8e79-3d69d8477de4");
const Guid kIntegrityMemory = *Guid::parse("278f8627-8e77-47dc-8b92-abeb6abe817a");
// 2097152 sectors of 512 bytes make 1 GiB.
constexpr std::uint64_t kGiBSectors = 2097152;

// Decodes the on-disk integers independently of the code under test. The size may be at most 8
// bytes, and the range must lie within the vector, as nothing checks it here.
std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class TableTest : public ::testing::Test {
 protected:
  // A sparse image of `sectors` sectors, open for reading and writing.
  UniqueFd image(std::uint64_t sectors) {
    // O_TRUNC empties the file on each call, and the path is the same throughout a test, so a loop
    // that calls this again starts from a blank disk.
    UniqueFd fd(::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // EXPECT is used because ASSERT returns without a value and so compiles only in functions
    // returning void.
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(sectors * kSectorSize)), 0);
    return fd;
  }

  // The table with the protective MBR that other tools look for first.
  void write_disk(int fd, const Table& table) {
    // The backup header occupies the last sector, so its LBA plus one is the sector count of the
    // disk.
    const auto mbr = protective_mbr(table.backup_lba() + 1);
    ASSERT_EQ(::pwrite(fd, mbr.data(), mbr.size(), 0), static_cast<ssize_t>(mbr.size()));
    auto written = table.write(fd);
    ASSERT_TRUE(written) << written.error().to_string();
  }

  std::vector<std::uint8_t> sectors_at(int fd, std::uint64_t lba, std::size_t count) {
    std::vector<std::uint8_t> bytes(count * kSectorSize);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(lba * kSectorSize)),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  // Standard output of a disk tool run on the image; fails the test on an unsuccessful exit.
  std::string tool(std::vector<std::string> argv) {
    // The image path goes last, after the options given by the caller.
    argv.push_back(path().string());
    boost::asio::io_context io;
    auto result =
        testing::run(io, process::output(process::Command(std::move(argv)), platform::testing::kCommandOutputMaxBytes));
    EXPECT_TRUE(result) << result.error().to_string();
    // EXPECT does not stop the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!result) return {};
    EXPECT_TRUE(result->status.success()) << result->err;
    return result->out;
  }

  std::filesystem::path path() const { return tree_.paths().root() / "disk.img"; }

  testing::HostTree tree_;
};

TEST_F(TableTest, NewTableSpansTheDiskWithBackupAtTheLastLba) {
  auto fd = image(kGiBSectors);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table) << table.error().to_string();
  // LBA 0 holds the MBR, LBA 1 the header, and LBAs 2 to 33 the entries: 128 entries of 128 bytes
  // fill 32 sectors.
  EXPECT_EQ(table->first_usable_lba(), 34u);
  // The end mirrors the start without an MBR: the header takes the last sector and the entries the
  // 32 before it, starting at kGiBSectors - 33.
  EXPECT_EQ(table->last_usable_lba(), kGiBSectors - 34);
  EXPECT_EQ(table->backup_lba(), kGiBSectors - 1);
  ASSERT_EQ(table->free_extents().size(), 1u);
  EXPECT_EQ(table->free_extents()[0].first_lba, 34u);
  EXPECT_EQ(table->free_extents()[0].last_lba, kGiBSectors - 34);
}

TEST_F(TableTest, WritesPrimaryAndBackupWithValidCrcs) {
  auto fd = image(kGiBSectors);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->add_partition(u"STONELANTERN-DATA", 100 * kSectorSize, kLinuxData, 0, 2048));
  write_disk(fd.get(), *table);

  const auto primary = sectors_at(fd.get(), 1, 1);
  const auto backup = sectors_at(fd.get(), kGiBSectors - 1, 1);
  struct Expect {
    const std::vector<std::uint8_t>* header;
    std::uint64_t my_lba, alternate_lba, entries_lba;
  };
  // Both headers describe the same usable range, but each names itself first and the other as
  // alternate, and points to its own copy of the entries.
  for (const Expect& e :
       {Expect{&primary, 1, kGiBSectors - 1, 2}, Expect{&backup, kGiBSectors - 1, 1, kGiBSectors - 33}}) {
    const auto& h = *e.header;
    EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "EFI PART");
    EXPECT_EQ(le(h, 8, 4), 0x00010000u);
    EXPECT_EQ(le(h, 12, 4), 92u);
    auto unsummed = h;
    // The header CRC is computed with its own four bytes set to zero, so they are cleared in a
    // copy before the sum over the 92 header bytes is compared.
    std::fill_n(unsummed.begin() + 16, 4, 0);
    EXPECT_EQ(le(h, 16, 4), crc32(std::span(unsummed).first(92)));
    EXPECT_EQ(le(h, 24, 8), e.my_lba);
    EXPECT_EQ(le(h, 32, 8), e.alternate_lba);
    EXPECT_EQ(le(h, 40, 8), 34u);
    EXPECT_EQ(le(h, 48, 8), kGiBSectors - 34);
    EXPECT_EQ(le(h, 72, 8), e.entries_lba);
    EXPECT_EQ(le(h, 80, 4), 128u);
    EXPECT_EQ(le(h, 84, 4), 128u);
    const auto entries = sectors_at(fd.get(), e.entries_lba, 32);
    EXPECT_EQ(le(h, 88, 4), crc32(entries));
    // The header fills only 92 of the sector's 512 bytes; the rest must be zero.
    EXPECT_TRUE(std::all_of(h.begin() + 92, h.end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(sectors_at(fd.get(), 2, 32), sectors_at(fd.get(), kGiBSectors - 33, 32));

  // An independent tool checks the whole layout, so an error shared by the writer and these
  // expectations would still show.
  const std::string verify = tool({"sgdisk", "-v"});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

TEST_F(TableTest, GuidsAndNamesReadAsOtherToolsShowThem) {
  auto fd = image(kGiBSectors);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->add_partition(u"STONELANTERN-DATA", 1 << 20, kIntegrityMemory, 0, std::nullopt));
  ASSERT_TRUE(table->add_partition(u"Grüße ✓", 1 << 20, kLinuxData, 0, std::nullopt));
  write_disk(fd.get(), *table);

  const auto entry = sectors_at(fd.get(), 2, 1);
  const Guid::Bytes type = {0x27, 0x86, 0x8F, 0x27, 0x77, 0x8E, 0xDC, 0x47,
                            0x8B, 0x92, 0xAB, 0xEB, 0x6A, 0xBE, 0x81, 0x7A};
  EXPECT_TRUE(std::equal(type.begin(), type.end(), entry.begin()));
  const std::string name = "STONELANTERN-DATA";
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Names are stored as UTF-16 little-endian from byte 56 of the entry, so an ASCII letter is
    // its own code followed by a zero byte.
    EXPECT_EQ(entry[56 + 2 * i], name[i]);
    EXPECT_EQ(entry[57 + 2 * i], 0);
  }
  EXPECT_EQ(entry[56 + 2 * name.size()], 0);

  const auto json = nlohmann::json::parse(tool({"sfdisk", "--json"}))["partitiontable"];
  EXPECT_EQ(json["label"], "gpt");
  // sfdisk prints GUIDs in upper case, while to_string gives lower case.
  EXPECT_EQ(json["id"], upper(table->disk_guid().to_string()));
  const auto& parts = json["partitions"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["type"], "278F8627-8E77-47DC-8B92-ABEB6ABE817A");
  EXPECT_EQ(parts[0]["uuid"], upper(table->partition(1)->guid.to_string()));
  EXPECT_EQ(parts[0]["name"], "STONELANTERN-DATA");
  EXPECT_EQ(parts[1]["name"], "Grüße ✓");
  // The first partition takes 1 MiB, or 2048 sectors, from LBA 34 to 2081, so the second begins at
  // 2082.
  EXPECT_EQ(parts[1]["start"], 34 + 2048);
}

TEST_F(TableTest, ReadReturnsWhatWasWritten) {
  auto fd = image(kGiBSectors);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->add_partition(u"first", 52428800, kLinuxData, 0, 2048));
  // The attributes set both the highest and the lowest bit, so a value cut to 32 bits would not
  // survive the round trip.
  ASSERT_TRUE(table->add_partition(u"second", 4096, kIntegrityMemory, 0x8000000000000001ull, std::nullopt));
  // No protective MBR is written here, and the read below succeeds without one.
  ASSERT_TRUE(table->write(fd.get()));

  auto read = Table::read(fd.get());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->disk_guid(), table->disk_guid());
  EXPECT_EQ(read->backup_lba(), table->backup_lba());
  ASSERT_EQ(read->partitions().size(), 2u);
  for (std::uint32_t number : {1u, 2u}) {
    const Partition& want = *table->partition(number);
    const Partition& got = *read->partition(number);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.guid, want.guid);
    EXPECT_EQ(got.first_lba, want.first_lba);
    EXPECT_EQ(got.last_lba, want.last_lba);
    EXPECT_EQ(got.attributes, want.attributes);
    EXPECT_EQ(got.name, want.name);
  }
  EXPECT_EQ(read->partition(1)->first_lba, 2048u);
  // 52428800 bytes are 102400 sectors, so the partition runs from 2048 to 2048 + 102400 - 1 =
  // 104447.
  EXPECT_EQ(read->partition(1)->last_lba, 104447u);
}

TEST_F(TableTest, ReadRejectsDamagedTables) {
  struct Case {
    const char* what;
    std::uint64_t offset;  // byte to flip
    const char* error;
  };
  // Byte 512 starts the signature, 512 + 48 is the last usable LBA, and 1024 + 60 lies in the
  // first entry's name field, past the one-letter name. Each flip must be caught by a different
  // check.
  for (const Case& c :
       {Case{"signature", 512, "no GPT header at LBA 1"}, Case{"header field", 512 + 48, "GPT header CRC mismatch"},
        Case{"entry", 1024 + 60, "GPT partition entry array CRC mismatch"}}) {
    auto fd = image(kGiBSectors);
    auto table = Table::create(fd.get());
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->add_partition(u"p", 4096, kLinuxData, 0, std::nullopt));
    ASSERT_TRUE(table->write(fd.get()));
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd.get(), &byte, 1, static_cast<off_t>(c.offset)), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(c.offset)), 1);
    auto read = Table::read(fd.get());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().to_string(), c.error) << c.what;
  }
  // A sparse image reads as zeros, so it has no signature to find.
  auto blank = image(kGiBSectors);
  auto read = Table::read(blank.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "no GPT header at LBA 1");
}

TEST_F(TableTest, ReadRejectsHeadersWhosePlacesDoNotFit) {
  struct Case {
    const char* what;
    std::size_t offset;  // of the 64-bit header field
    std::uint64_t value;
  };
  // The entries end at LBA 33, so 33 is too low for the first usable sector. A backup at
  // kGiBSectors - 2 would put its entries from kGiBSectors - 34, which is still usable. With the
  // last value, adding the 32 entry sectors wraps round to 31, and a backup at 100 would seem to
  // lie beyond it.
  for (const Case& c : {Case{"primary not at LBA 1", 24, 2}, Case{"first usable over the entries", 40, 33},
                        Case{"first usable after last usable", 40, kGiBSectors - 33},
                        Case{"backup entries in usable sectors", 32, kGiBSectors - 34 + 32},
                        Case{"last usable wraps past the backup", 48, ~0ull}}) {
    auto fd = image(kGiBSectors);
    auto table = Table::create(fd.get());
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->write(fd.get()));
    auto header = sectors_at(fd.get(), 1, 1);
    detail::put_le<std::uint64_t>(header, c.offset, c.value);
    if (c.offset == 48) detail::put_le<std::uint64_t>(header, 32, 100);  // backup "after" the wrapped sum
    // The sum is renewed over the altered header with its own field cleared; otherwise the read
    // would stop at the CRC mismatch and not reach the LBA checks.
    detail::put_le<std::uint32_t>(header, 16, 0);
    detail::put_le<std::uint32_t>(header, 16, crc32(std::span(header).first(92)));
    ASSERT_EQ(::pwrite(fd.get(), header.data(), header.size(), kSectorSize), static_cast<ssize_t>(kSectorSize));
    auto read = Table::read(fd.get());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().to_string(), "GPT header LBAs are inconsistent") << c.what;
  }
}

TEST_F(TableTest, PlacesPartitionsInTheFirstExtentThatHoldsThem) {
  auto fd = image(kGiBSectors);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->add_partition(u"aligned", 52428800, kLinuxData, 0, 2048), 1u);
  // The gap 34..2047 is too short for 4096 sectors but holds 1000.
  EXPECT_EQ(table->add_partition(u"big", 4096 * kSectorSize, kLinuxData, 0, std::nullopt), 2u);
  // One byte less than 1000 sectors still rounds up to 1000, which fill 34 to 1033 in the gap
  // before the aligned partition.
  EXPECT_EQ(table->add_partition(u"small", 1000 * kSectorSize - 1, kLinuxData, 0, std::nullopt), 3u);
  // Partition 1 ends at 104447, so this one follows directly and its 4096 sectors end at 108543.
  EXPECT_EQ(table->partition(2)->first_lba, 104448u);
  EXPECT_EQ(table->partition(3)->first_lba, 34u);
  EXPECT_EQ(table->partition(3)->last_lba, 1033u);

  const auto extents = table->free_extents();
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_EQ(extents[0].first_lba, 1034u);
  EXPECT_EQ(extents[0].last_lba, 2047u);
  EXPECT_EQ(extents[1].first_lba, 108544u);
  EXPECT_EQ(extents[1].last_lba, kGiBSectors - 34);
}

TEST_F(TableTest, RefusesPartitionsItCannotHold) {
  // With 2048 sectors the usable range is 34 to 2014, which is 1981 sectors.
  auto fd = image(2048);
  auto table = Table::create(fd.get());
  ASSERT_TRUE(table);
  struct Case {
    std::u16string name;
    std::uint64_t size;
    std::optional<std::uint64_t> alignment;
    const char* error;
  };
  // One byte over 1981 sectors rounds up to 1982. The aligned case fails although space is free,
  // because the first multiple of 2048 at or after 34 is 2048 itself, beyond 2014.
  for (const Case& c : {Case{u"zero", 0, std::nullopt, "partition size must not be zero"},
                        Case{u"too-big", 1981 * kSectorSize + 1, std::nullopt, "no free extent holds 1982 sectors"},
                        Case{u"unaligned-fit", 1 * kSectorSize, 2048, "no free extent holds 1 sectors"},
                        Case{std::u16string(37, u'x'), 512, std::nullopt,
                             "partition name of 37 UTF-16 code units is longer than 36"}}) {
    auto added = table->add_partition(c.name, c.size, kLinuxData, 0, c.alignment);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error().to_string(), c.error);
  }
  // Both limits are met exactly: 36 code units and all 1981 sectors. Getting number 1 also shows
  // that the refused partitions left nothing behind.
  EXPECT_EQ(table->add_partition(std::u16string(36, u'x'), 1981 * kSectorSize, kLinuxData, 0, std::nullopt), 1u);
}

TEST_F(TableTest, RefusesDisksTooSmallForTheTable) {
  // The structures take 34 sectors at the start and 33 at the end, so 67 leave nothing usable,
  // while 68 leave just LBA 34.
  auto fd = image(67);
  auto table = Table::create(fd.get());
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().to_string(), "disk of 67 sectors is too small for a GPT");
  auto fits = image(68);
  EXPECT_TRUE(Table::create(fits.get()));
}

}  // namespace
}  // namespace kelvo::platform::gpt
