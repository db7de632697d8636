/*
 * Checks the file helpers against a real file system and a real pipe. Most tests build a temporary
 * HostTree, act on paths below its root and compare the full error text, so an added or lost
 * context prefix shows up as a failure. Tests that depend on the umask set it for one call and put
 * it back straight after, because it belongs to the whole process.
 */
#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::platform::fs {
namespace {

TEST(Files, WriteThenReadBackBinaryData) {
  const testing::HostTree tree;
  const auto path = tree.paths().root() / "file";
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a".
  const std::string data("a\0b\nc", 5);
  // Longer than the data that follows, so a write that failed to truncate would leave a tail and
  // push the file over the read's cap of 5 bytes.
  ASSERT_TRUE(write_file(path, "something longer to be truncated"));
  ASSERT_TRUE(write_file(path, data, 0600));
  auto back = read_file(path, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(Files, FailuresCarryTheOperatingSystemErrorOnly) {
  auto missing = read_file("/nonexistent/kelvo", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // A directory can be opened for reading; it is the read that fails.
  auto directory = read_file("/", 1);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "Is a directory (os error 21)");
  auto unwritable = write_file("/nonexistent/kelvo", "x");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().to_string(), "No such file or directory (os error 2)");
}

TEST(Files, WriteAvailableStopsAtAFullPipeResumesWhereItStoppedAndReportsAGoneReader) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const auto capacity = static_cast<std::size_t>(::fcntl(writer.get(), F_GETPIPE_SZ));
  // One call cannot finish this: with a pipe of 65536 bytes the data is 65636 bytes, so the first
  // call stops at 65536 and 100 bytes remain.
  const std::string data(capacity + 100, 'x');

  std::size_t written = 0;
  auto first = write_available(writer.get(), data, written);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(written, capacity);

  std::string drained(capacity, '\0');
  // Emptying the pipe makes room for the remaining 100 bytes. The same data and the same `written`
  // go in again, so the second call must continue from the old position.
  ASSERT_EQ(::read(reader.get(), drained.data(), drained.size()), static_cast<ssize_t>(capacity));
  auto rest = write_available(writer.get(), data, written);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest);
  EXPECT_EQ(written, data.size());

  // Without the reader the write fails with EPIPE instead of ending the process.
  reader.reset();
  // The old count lies far past the one byte now to be written, so it has to start over.
  written = 0;
  auto gone = write_available(writer.get(), "y", written);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Broken pipe (os error 32)");
}

TEST(Files, AFileOverItsCapIsRefusedNamingTheFileAndTheCap) {
  const testing::HostTree tree;
  const auto path = tree.paths().root() / "file";
  constexpr std::size_t kChunk = 16 * 1024;  // one read
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool fits;
  };
  // Sizes sit just below, at and just above the cap. The last two, 49152 and 49153 bytes against a
  // cap of 49152, cross it only after several reads, so the count must carry over from one read to
  // the next.
  for (const Case& c : {Case{0, 0, true}, Case{9, 10, true}, Case{10, 10, true}, Case{11, 10, false},
                        Case{3 * kChunk, 3 * kChunk, true}, Case{3 * kChunk + 1, 3 * kChunk, false}}) {
    const std::string data(c.size, 'x');
    ASSERT_TRUE(write_file(path, data));
    auto read = read_file(path, c.cap);
    if (c.fits) {
      ASSERT_TRUE(read) << c.size << " of " << c.cap << ": " << read.error().to_string();
      EXPECT_EQ(*read, data);
    } else {
      ASSERT_FALSE(read) << c.size << " of " << c.cap;
      EXPECT_EQ(read.error().to_string(), path.string() + " is larger than " + std::to_string(c.cap) + " bytes");
    }
  }
  // A kernel file reports no size: only what is read counts.
  auto status = read_file("/proc/self/status", 16);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "/proc/self/status is larger than 16 bytes");
}

TEST(Files, CreateDirectoriesUsesTheModeAndKeepsWhatExists) {
  const testing::HostTree tree;
  const auto& root = tree.paths().root();
  ::chmod(root.c_str(), 0755);
  // With no umask, a directory made with a default mode of 0777 would keep it and fail the check
  // below; a umask of 077 would hide the difference.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(create_directories(root / "a/b", 0700));
  ::umask(old_umask);
  EXPECT_EQ(std::filesystem::status(root / "a/b").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);  // untouched
  ASSERT_TRUE(create_directories(root / "a/b", 0700));  // exists: fine
  ASSERT_TRUE(write_file(root / "a/file", "x"));
  // The file stands first as the final component, then in the middle of the path; both give the
  // same error.
  for (const char* blocked : {"a/file", "a/file/c"}) {
    auto made = create_directories(root / blocked, 0700);
    ASSERT_FALSE(made) << blocked;
    EXPECT_EQ(made.error().to_string(), "Not a directory (os error 20)") << blocked;
  }
}

// Bare names in a set, since directory iteration has no fixed order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(Files, ReplaceFileWritesThroughNoLinkAndGivesTheExactMode) {
  const testing::HostTree tree;
  const auto& root = tree.paths().root();
  ASSERT_TRUE(write_file(root / "victim", "untouched"));
  // Planted where a fixed temporary name would be.
  std::filesystem::create_symlink(root / "victim", root / "state.tmp");
  ASSERT_TRUE(write_file(root / "state", "old", 0644));

  // This umask would cut 0640 down to 0600 at creation, so finding 0640 afterwards shows that the
  // mode does not depend on it.
  const mode_t old_umask = ::umask(077);
  const auto replaced = replace_file(root / "state", "new", 0640);
  ::umask(old_umask);

  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(read_file(root / "state", 16).value_or(""), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(root / "state"));
  EXPECT_EQ(std::filesystem::status(root / "state").permissions(), std::filesystem::perms(0640));
  // The planted link still points at this file; different content here would mean that the new
  // data was written through the link.
  EXPECT_EQ(read_file(root / "victim", 16).value_or(""), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(root / "state.tmp"));
  // The exact listing also catches a temporary file left under some other name.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"state", "state.tmp", "victim"}));
}

TEST(Files, AFailedReplaceLeavesNoTemporaryFileBehind) {
  const testing::HostTree tree;
  const auto& root = tree.paths().root();
  // A directory that is not empty cannot be renamed over.
  std::filesystem::create_directories(root / "state/inside");
  const auto replaced = replace_file(root / "state", "new", 0600);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().to_string(), "Is a directory (os error 21)");
  // The failure comes after new content had somewhere to go, so the listing must show the
  // directory alone.
  EXPECT_EQ(names_in(root), std::set<std::string>{"state"});
}

}  // namespace
}  // namespace kelvo::platform::fs
