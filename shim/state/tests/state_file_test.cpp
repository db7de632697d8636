#include "shim/state/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::shim::state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "0123456789abcdef0123";

class WriteStateFile : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
  }

  fs::path dir() const { return root_ / "run/kelvo-sandbox" / kId; }

  const shared_types::HostPaths& paths() const { return tree_.paths(); }

  platform::testing::HostTree tree_;
  const fs::path& root_ = tree_.paths().root();
};

TEST_F(WriteStateFile, CreatesTheMissingDirectoriesPrivately) {
  ASSERT_TRUE(write_state_file(paths(), kId, "address", "unix:///run/x.sock"));

  for (const auto& made : {root_ / "run", root_ / "run/kelvo-sandbox", dir()}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(dir() / "address"), 0600u);
  EXPECT_EQ(platform::fs::read_file(dir() / "address", platform::testing::kFileMaxBytes).value_or(""),
            "unix:///run/x.sock");
  EXPECT_FALSE(fs::exists(dir() / "address.tmp"));
}

// A file at a name an older write used for its temporary copy is neither
// reused nor written through: each write makes a temporary file of its own,
// and none stays behind.
TEST_F(WriteStateFile, ReplacesTheFileAndLeavesAFileAtTheOldTemporaryNameAlone) {
  ASSERT_TRUE(write_state_file(paths(), kId, "vm.pid", "a longer first content"));
  const std::string stale = "left by a crash, longer than the new content";
  ASSERT_TRUE(platform::fs::write_file(dir() / "vm.pid.tmp", stale));

  ASSERT_TRUE(write_state_file(paths(), kId, "vm.pid", "second"));

  EXPECT_EQ(platform::fs::read_file(dir() / "vm.pid", platform::testing::kFileMaxBytes).value_or(""), "second");
  EXPECT_EQ(platform::fs::read_file(dir() / "vm.pid.tmp", platform::testing::kFileMaxBytes).value_or(""), stale);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"vm.pid", "vm.pid.tmp"}));
}

TEST_F(WriteStateFile, ReportsAStateDirectoryThatCannotBeMade) {
  ASSERT_TRUE(platform::fs::write_file(root_ / "run", ""));
  auto written = write_state_file(paths(), kId, "address", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_errno(), ENOTDIR);
}

}  // namespace
}  // namespace kelvo::shim::state
