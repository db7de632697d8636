/*
 * Exercises the parser through its public function alone. The accepting tests compare parsed
 * fields, mostly one line at a time, and the rejecting test compares complete error texts, so
 * rewording an error or changing the order of the checks shows up here.
 */
#include "mount_table/mountinfo_parser.hpp"

#include <gtest/gtest.h>

namespace kelvo::mount_table {
namespace {

using Tag = OptionalField::Tag;

// Parses text that should hold exactly one entry. Otherwise it returns a default entry, so the
// caller's comparisons run on harmless values; only a parse error is reported here.
MountEntry parse_one(std::string_view line) {
  auto entries = parse_mountinfo(line);
  if (!entries) ADD_FAILURE() << entries.error().to_string();
  if (!entries || entries->size() != 1) return {};
  return entries->front();
}

TEST(ParseMountinfo, ReadsEveryField) {
  const MountEntry entry = parse_one(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime,mode=755 master:1 shared:7 - ext3 /dev/root rw,errors=continue,data=");
  MountEntry expected;
  expected.mount_id = 36;
  expected.parent_id = 35;
  expected.major_minor = "98:0";
  expected.root = "/mnt1";
  expected.mount_point = "/mnt2";
  // Options are a map, so their order is not tested; the optional fields are a vector and must
  // keep the line's order, master before shared.
  expected.mount_options = {{"rw", std::nullopt}, {"noatime", std::nullopt}, {"mode", "755"}};
  expected.optional_fields = {{Tag::Master, 1}, {Tag::Shared, 7}};
  expected.fs_type = "ext3";
  expected.mount_source = "/dev/root";
  // "data=" must give an empty value, which differs from the missing value of the bare "rw".
  expected.super_options = {{"rw", std::nullopt}, {"errors", "continue"}, {"data", ""}};
  EXPECT_EQ(entry, expected);
}

TEST(ParseMountinfo, KeepsTheKernelsEscapesAndReadsEdgeColumns) {
  struct Case {
    const char* line;
    std::string root;
    std::string mount_point;
    std::optional<std::string> source;
    std::vector<OptionalField> optional_fields;
  };
  // The cases cover raw escapes, text outside ASCII, absent sources, the largest 32-bit peer
  // group, a negative parent id and extra trailing columns. "unbindable:1" and "shared" without a
  // colon resemble known tags but must be skipped, not refused.
  const Case cases[] = {
      {R"(1 0 0:5 /a\134b /run/x/my\040dir\011tab rw - tmpfs tmpfs rw)",
       R"(/a\134b)",
       R"(/run/x/my\040dir\011tab)",
       "tmpfs",
       {}},
      {"2 1 0:6 / /mnt/caf\u00e9 rw - nfs4 srv:/export rw", "/", "/mnt/caf\u00e9", "srv:/export", {}},
      {"3 1 0:7 / /proc rw - proc none rw", "/", "/proc", std::nullopt, {}},
      // The kernel writes an empty source as nothing between two blanks.
      {"4 1 0:8 / /e rw - fuse  rw", "/", "/e", std::nullopt, {}},
      {"5 1 0:9 / /p rw shared:1 propagate_from:4294967295 unbindable - ext4 /dev/vdb rw",
       "/",
       "/p",
       "/dev/vdb",
       {{Tag::Shared, 1}, {Tag::PropagateFrom, 4294967295u}, {Tag::Unbindable}}},
      // Tags this reader does not know are skipped, numbered or not.
      {"6 1 0:10 / /q rw peer:3 shared:2 future unbindable:1 shared - ext4 /dev/vdc rw",
       "/",
       "/q",
       "/dev/vdc",
       {{Tag::Shared, 2}}},
      {"7 -1 0:11 / /r rw - ext4 /dev/vdd rw extra columns", "/", "/r", "/dev/vdd", {}},
  };
  for (const auto& c : cases) {
    // Printing the line with each check tells which case failed.
    const MountEntry entry = parse_one(c.line);
    EXPECT_EQ(entry.root, c.root) << c.line;
    EXPECT_EQ(entry.mount_point.native(), c.mount_point) << c.line;
    EXPECT_EQ(entry.mount_source, c.source) << c.line;
    EXPECT_EQ(entry.optional_fields, c.optional_fields) << c.line;
  }
}

TEST(ParseMountinfo, SplitsLinesAtNewlinesOnly) {
  // The three lines end in a carriage return and newline, in a newline alone, and in a carriage
  // return alone at the end of the text.
  const auto entries = parse_mountinfo(
      "1 0 0:1 / / rw - ext4 /dev/vda rw\r\n"
      "2 1 0:2 / /b rw - tmpfs tmpfs rw\n"
      "3 1 0:3 / /c rw - tmpfs tmpfs size=1\r");
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].super_options, (MountOptions{{"rw", std::nullopt}}));
  EXPECT_EQ((*entries)[1].mount_point, "/b");
  // A carriage return is dropped only before a newline.
  EXPECT_EQ((*entries)[2].super_options, (MountOptions{{"size", "1\r"}}));
  // Empty text is a valid table without entries, not an error.
  EXPECT_EQ(parse_mountinfo("")->size(), 0u);
}

TEST(ParseMountinfo, AnyBadLineFailsTheWholeText) {
  const char* good = "1 0 0:1 / / rw - ext4 /dev/vda rw\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // 2147483648 is one more than a signed 32-bit id can hold, and an empty second line has one
  // empty column, hence "missing parent id". The last three cases are a byte that never occurs in
  // UTF-8, an overlong encoding of "/", and an encoded surrogate.
  const Case cases[] = {
      {"36 35 98:0 /mnt1", "parse mountinfo: line 1: missing mount point"},
      {std::string(good) + "2 1 0:2 / /b rw shared:1", "parse mountinfo: line 2: missing \"-\" separator"},
      {"2 1 0:2 / /b rw - ext4", "parse mountinfo: line 1: missing mount source"},
      {"2 1 0:2 / /b rw - ext4 /dev/vdb", "parse mountinfo: line 1: missing super options"},
      {"x1 0 0:2 / /b rw - ext4 /dev/vdb rw", "parse mountinfo: line 1: invalid mount id \"x1\""},
      {"1 2147483648 0:2 / /b rw - ext4 /dev/vdb rw", "parse mountinfo: line 1: invalid parent id \"2147483648\""},
      {"1 0 0:2 / /b rw master:-1 - ext4 /dev/vdb rw", "parse mountinfo: line 1: invalid optional field \"master:-1\""},
      {std::string(good) + "\n" + good, "parse mountinfo: line 2: missing parent id"},
      {std::string(good) + "2 1 0:2 / /\xff rw - ext4 /dev/vdb rw",
       "parse mountinfo: stream did not contain valid UTF-8"},
      {"2 1 0:2 / /\xc0\xaf rw - ext4 /dev/vdb rw", "parse mountinfo: stream did not contain valid UTF-8"},
      {"2 1 0:2 / /\xed\xa0\x80 rw - ext4 /dev/vdb rw", "parse mountinfo: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto entries = parse_mountinfo(c.text);
    // Stops at the first text that parses, since error() may only be read from a failed result.
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error().to_string(), c.error) << c.text;
    // message() gives the outermost context alone, while to_string() joins the whole chain.
    EXPECT_EQ(entries.error().message(), "parse mountinfo");
  }
}

}  // namespace
}  // namespace kelvo::mount_table
