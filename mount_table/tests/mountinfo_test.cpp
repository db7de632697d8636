/*
 * Runs the asynchronous read end to end against a prepared host tree. The fixture maps the proc
 * path to a test file, and each read drives the coroutine on a local io context while a one-thread
 * pool does the blocking work.
 */
#include "mount_table/mountinfo.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::mount_table {
namespace {

// A host whose /proc/self/mountinfo is a file the test writes.
class ReadMountinfo : public ::testing::Test {
 protected:
  void write(const std::string& text) { host_.holds("/proc/self/mountinfo", text); }

  platform::Result<std::vector<MountEntry>> read() {
    return platform::testing::run(io_, read_mountinfo(pool_, host_.paths()));
  }

 private:
  platform::testing::HostTree host_;
  boost::asio::io_context io_;
  // Declared last and so destroyed first: the pool's threads are joined while the io context still
  // exists.
  platform::async::BlockingPool pool_{1};
};

TEST_F(ReadMountinfo, ReturnsTheEntriesInFileOrder) {
  write("1 0 0:1 / / rw - ext4 /dev/vda rw\n2 1 0:2 / /run/x rw - tmpfs none rw\n");
  const auto entries = read();
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].mount_point, "/run/x");
  // The source "none" in the text becomes an unset one.
  EXPECT_EQ((*entries)[1].mount_source, std::nullopt);
}

TEST_F(ReadMountinfo, NamesTheFailedStep) {
  struct Case {
    std::optional<std::string> file;
    std::string error;
  };
  // The case without a file must come first, because a written file stays in the fixture for later
  // cases.
  const Case cases[] = {
      {std::nullopt, "read /proc/self/mountinfo: No such file or directory (os error 2)"},
      {"1 0 0:1 / / rw - ext4 /dev/vda rw\n36 35 98:0 /mnt1\n", "parse mountinfo: line 2: missing mount point"},
  };
  for (const auto& c : cases) {
    if (c.file) write(*c.file);
    const auto entries = read();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelvo::mount_table
