/*
 * Checks that drive_serial takes the last component of a host path, stats the file of that name
 * inside the jail and derives the serial from the result. A missing file and a path without a file
 * name must each give an error with a fixed text.
 */
#include "shim/vm/drive_serial.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "protocol/drive_serial.hpp"

namespace kelvo::shim::vm {
namespace {

namespace fs = std::filesystem;

TEST(VmDriveSerial, ComesFromTheNodeInTheJail) {
  const platform::testing::HostTree tree;
  const fs::path& jail = tree.paths().root();
  std::ofstream(jail / "image_1.img") << "x";
  struct stat st {};
  ASSERT_EQ(::stat((jail / "image_1.img").c_str(), &st), 0);
  boost::asio::io_context io;
  platform::async::BlockingPool pool(1);

  // Only the host path's file name matters.
  auto serial = platform::testing::run(io, drive_serial(pool, jail, "/var/lib/elsewhere/image_1.img"));
  ASSERT_TRUE(serial) << serial.error().to_string();
  // The expected serial comes from the test's own stat, since device and inode numbers differ
  // between machines and runs.
  EXPECT_EQ(*serial, protocol::drive_serial(st.st_dev, st.st_rdev, st.st_ino));

  // The error names the path looked up in the jail, not the host path passed in.
  auto missing = platform::testing::run(io, drive_serial(pool, jail, "/host/nope.img"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("API request failed: stat {}/nope.img: No such file or directory (os error 2)", jail.string()));

  // A trailing slash leaves the file name empty, and joining ".." or "." to the jail would stat
  // its parent or the jail itself, so these are refused before any stat.
  for (const char* nameless : {"/host/", "/host/..", "/host/."}) {
    auto no_name = platform::testing::run(io, drive_serial(pool, jail, nameless));
    ASSERT_FALSE(no_name) << nameless;
    EXPECT_EQ(no_name.error().to_string(), fmt::format("API request failed: no filename in {}", nameless));
  }
}

}  // namespace
}  // namespace kelvo::shim::vm
