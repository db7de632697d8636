/*
 * Runs the driver functions against files in a private host tree and checks return values, file
 * contents and exact error texts. Each test puts a file in place, calls the function and then
 * replaces or removes the file for the next case, so the steps within a test depend on their
 * order. Symlinks to special files stand in for a driver that ignores or refuses a write, which an
 * ordinary file cannot imitate.
 */
#include "config/enclave_driver.hpp"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::config::enclave_driver {
namespace {

// The driver's files in a host tree of the test's own.
class EnclaveDriverFiles : public ::testing::Test {
 protected:
  // Declared before `paths_`, which is bound to a reference obtained from it.
  platform::testing::HostTree tree_;
  const shared_types::HostPaths& paths_ = tree_.paths();
};

TEST_F(EnclaveDriverFiles, DynamicCpuPoolIsLeftAloneOrSwitchedAndChecked) {
  platform::testing::LogCapture logs;
  // The leading blank is there to reveal a write, which would leave "dynamic\n" without it.
  tree_.holds(kKeCpusPath, " dynamic\n");
  ASSERT_TRUE(enable_dynamic_cpus(paths_));
  EXPECT_EQ(tree_.contents(kKeCpusPath), " dynamic\n");  // no write
  EXPECT_TRUE(logs.lines().empty());

  tree_.holds(kKeCpusPath, "static\n");
  ASSERT_TRUE(enable_dynamic_cpus(paths_));
  EXPECT_EQ(tree_.contents(kKeCpusPath), "dynamic\n");
  // The capture spans both calls, so a count of one also shows that the first call logged nothing.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "ke_cpus is static; setting to dynamic via " + paths_(kKeCpusPath).string());
  EXPECT_EQ(logs.lines()[0].target, "kelvo_sandbox_shim::vm::kelvo");

  // A driver that takes the write but keeps its value.
  std::filesystem::remove(paths_(kKeCpusPath));
  // /dev/null accepts the write and reads back empty, which is why the expected message has two
  // spaces after "is".
  std::filesystem::create_symlink("/dev/null", paths_(kKeCpusPath));
  auto refused = enable_dynamic_cpus(paths_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to enable dynamic CPU allocation: ke_cpus is  after write (expected dynamic)");

  // A driver that refuses the write (this file takes none, not even from root).
  std::filesystem::remove(paths_(kKeCpusPath));
  // Readable, and its text is not "dynamic", so the call gets past the first read and fails at the
  // write.
  std::filesystem::create_symlink("/proc/version", paths_(kKeCpusPath));
  auto unwritable = enable_dynamic_cpus(paths_);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "writing " + paths_(kKeCpusPath).string());

  std::filesystem::remove(paths_(kKeCpusPath));
  auto missing = enable_dynamic_cpus(paths_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + paths_(kKeCpusPath).string());
}

TEST_F(EnclaveDriverFiles, MemoryPoolNeedsANonZeroReservationInItsFirstWord) {
  const std::string not_set =
      "kelvo_enclaves.mempool is not set on the kernel cmdline; reboot with e.g. 'kelvo_enclaves.mempool=16G' in the "
      "boot args";
  auto set_to = [](std::string_view value) {
    return fmt::format(
        "kelvo_enclaves.mempool is set to {} on the kernel cmdline; reboot with a non-zero reservation like "
        "'kelvo_enclaves.mempool=16G'",
        value);
  };
  // An empty second string means success. U+3000 is a white space character outside ASCII and has
  // to end the word, leaving "1". Twenty nines exceed the 64-bit maximum of 18446744073709551615
  // and so count as no size. In the last but one case, one name is too long and the other has a
  // letter in front, so neither matches.
  const std::pair<std::string, std::string> cases[] = {
      {"console=ttyS0 kelvo_enclaves.mempool=16G quiet\n", ""},
      {"kelvo_enclaves.mempool=1\u3000ro", ""},
      {"kelvo_enclaves.mempool=0G", set_to("0G")},
      {"ro kelvo_enclaves.mempool=G", set_to("G")},
      {"kelvo_enclaves.mempool=", set_to("")},
      {"kelvo_enclaves.mempool=99999999999999999999G", set_to("99999999999999999999G")},
      {"kelvo_enclaves.mempool=0 kelvo_enclaves.mempool=16G", set_to("0")},
      {"kelvo_enclaves.mempool_x=16G xkelvo_enclaves.mempool=16G", not_set},
      {"", not_set},
  };
  for (const auto& [cmdline, error] : cases) {
    tree_.holds(kCmdlinePath, cmdline);
    const auto checked = check_mempool(paths_);
    EXPECT_EQ(checked ? "" : checked.error().message(), error) << cmdline;
  }
  // A missing file is a read error, unlike the empty command line above, which is reported as "not
  // set".
  std::filesystem::remove(paths_(kCmdlinePath));
  EXPECT_EQ(check_mempool(paths_).error().message(), "reading " + paths_(kCmdlinePath).string());
}

TEST_F(EnclaveDriverFiles, MaxPcieDevicesFallsBackToEight) {
  EXPECT_EQ(max_pcie_devices(paths_), 8u);
  // A leading plus sign is accepted along with the white space.
  tree_.holds(kMaxPcieDevicesPath, " +12\n");
  EXPECT_EQ(max_pcie_devices(paths_), 12u);
  // Text that is no number is absorbed just like the missing file at the start.
  tree_.holds(kMaxPcieDevicesPath, "twelve\n");
  EXPECT_EQ(max_pcie_devices(paths_), 8u);
}

}  // namespace
}  // namespace kelvo::config::enclave_driver
