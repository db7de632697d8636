/*
 * Checks how a launch is fitted to the enclave driver, with the driver's files faked in a host
 * tree and the log captured. The fixture's tests write the files, call the function and then look
 * at the files, the error or the log lines. Two plain tests cover the vCPU and slot arithmetic
 * without files. Log lines pile up within a test, so later checks look at the last line or at the
 * total.
 */
#include "shim/vm/launch/enclave_budget.hpp"

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/enclave_driver.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::shim::vm::launch {
namespace {

namespace kelvo_files = config::enclave_driver;

// The driver's files in a host tree of the test's own.
class EnclaveBudgetTest : public ::testing::Test {
 protected:
  // A loaded driver whose settings all pass.
  void loaded_driver() {
    // The first test leaves this directory out, which stands for a host without the driver.
    std::filesystem::create_directories(paths_(kelvo_files::kModulePath));
    tree_.holds(kelvo_files::kKeCpusPath, "dynamic\n");
    tree_.holds(kelvo_files::kCmdlinePath, "ro kelvo_enclaves.mempool=16G\n");
    tree_.holds(kelvo_files::kPcieSlotsPath, "32\n");
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& line : logs_.lines()) texts.push_back(line.message);
    return texts;
  }

  platform::testing::LogCapture logs_;
  platform::testing::HostTree tree_;
  // Bound to `tree_` during construction, so it has to stay declared after it.
  const shared_types::HostPaths& paths_ = tree_.paths();
};

TEST_F(EnclaveBudgetTest, WithoutTheDriverNothingIsPreparedOrSaid) {
  tree_.holds(kelvo_files::kCmdlinePath, "ro\n");  // no reservation: would fail if looked at
  EXPECT_TRUE(prepare_enclave_driver(paths_, false, 32));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(EnclaveBudgetTest, PreparesTheLoadedDriverAndGrowsTheSlotBudget) {
  loaded_driver();
  // These two writes replace passing settings, so that both the CPU pool and the slot budget have
  // something to change.
  tree_.holds(kelvo_files::kKeCpusPath, "static\n");
  tree_.holds(kelvo_files::kPcieSlotsPath, "8\n");
  // Overcommit is on, so the static pool stays as it is, while the slot budget of 8 is below the
  // requested 32 and is raised.
  ASSERT_TRUE(prepare_enclave_driver(paths_, true, 32));
  EXPECT_EQ(tree_.contents(kelvo_files::kKeCpusPath), "static\n");  // overcommitted CPUs need no dynamic pool
  EXPECT_EQ(tree_.contents(kelvo_files::kPcieSlotsPath), "32\n");
  EXPECT_EQ(messages().back(), "kelvo pcie_slots budget: 32");
  EXPECT_EQ(logs_.lines().back().target, "kelvo_sandbox_shim::vm::kelvo");

  // The same static pool has to become dynamic once overcommit is off.
  ASSERT_TRUE(prepare_enclave_driver(paths_, false, 32));
  EXPECT_EQ(tree_.contents(kelvo_files::kKeCpusPath), "dynamic\n");

  // A budget that cannot be read costs only a log line.
  std::filesystem::remove(paths_(kelvo_files::kPcieSlotsPath));
  ASSERT_TRUE(prepare_enclave_driver(paths_, false, 32));
  EXPECT_EQ(messages().back(), "pcie_slots budget grow skipped: reading " +
                                   paths_(kelvo_files::kPcieSlotsPath).string() +
                                   ": No such file or directory (os error 2)");
}

TEST_F(EnclaveBudgetTest, CpuPoolAndMemoryFailuresExhaustTheLaunch) {
  loaded_driver();
  std::filesystem::remove(paths_(kelvo_files::kKeCpusPath));
  // With overcommit off the CPU pool file is needed, so its absence is an error, unlike that of
  // the slot budget file in the test above.
  auto failed = prepare_enclave_driver(paths_, false, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VmError::Kind::ResourceExhausted);
  EXPECT_EQ(failed.error().to_string(), "reading " + paths_(kelvo_files::kKeCpusPath).string());

  tree_.holds(kelvo_files::kCmdlinePath, "ro kelvo_enclaves.mempool=0G\n");
  // Overcommit steps round the pool file, which is still missing, so the error comes from the 0G
  // reservation.
  failed = prepare_enclave_driver(paths_, true, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VmError::Kind::ResourceExhausted);
  EXPECT_EQ(failed.error().to_string(),
            "kelvo_enclaves.mempool is set to 0G on the kernel cmdline; reboot with a non-zero reservation like "
            "'kelvo_enclaves.mempool=16G'");
  EXPECT_EQ(tree_.contents(kelvo_files::kPcieSlotsPath), "32\n");
}

TEST(EnclaveVcpuCount, RoundsUpToAnEvenCountFromTwoToTwoHundredFiftyFive) {
  // Rows hold the requested count, the overcommit flag and the booted count. Without overcommit 3
  // rounds up to 4 and 0 is lifted to 2, while 255 stays, since 256 is past the range of the
  // eight-bit argument. With overcommit the counts come back unchanged, odd or not.
  const std::tuple<int, bool, int> cases[] = {
      {1, false, 2}, {2, false, 2}, {3, false, 4},    {254, false, 254}, {255, false, 255},
      {0, false, 2}, {3, true, 3},  {255, true, 255}, {1, true, 1},
  };
  for (const auto& [requested, overcommit, booted] : cases) {
    EXPECT_EQ(enclave_vcpu_count(static_cast<std::uint8_t>(requested), overcommit), booted)
        << requested << " overcommit=" << overcommit;
  }
}

TEST(HotplugSlotCount, LeavesWhatTheFixedDevicesDoNotTake) {
  // Three slots are fixed without the flag and four with it: 8 - 3 = 5 and 8 - 4 = 4. Too few
  // devices give 0, where a plain unsigned 2 - 3 would wrap to a huge number.
  EXPECT_EQ(hotplug_slot_count(8, false), 5u);
  EXPECT_EQ(hotplug_slot_count(8, true), 4u);
  EXPECT_EQ(hotplug_slot_count(2, false), 0u);
  EXPECT_EQ(hotplug_slot_count(4, true), 0u);
}

TEST_F(EnclaveBudgetTest, FitLogsOnlyAnAdjustedSize) {
  tree_.holds(kelvo_files::kMaxPcieDevicesPath, "8\n");
  VmLaunchConfig config;
  config.cpu_overcommit = false;
  config.machine_size = MachineSize{3, 512};
  config.network = NetworkAttachment{"tap0", {}};
  // Overcommit is off, so 3 vCPUs become 4. The network takes a fourth fixed slot, which leaves 4
  // of the 8 devices.
  auto fit = fit_to_enclave(paths_, config);
  EXPECT_EQ(fit.machine_size, (MachineSize{4, 512}));
  EXPECT_EQ(fit.hotplug_slots, 4u);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "VM sizing adjusted for Kelvo Enclaves: requested MachineSize { vcpu_count: 3, "
                            "mem_size_mib: 512 }, booting MachineSize { vcpu_count: 4, mem_size_mib: 512 }"}));
  EXPECT_EQ(logs_.lines().at(0).target, "kelvo_sandbox_shim::vm::glowspindle");

  config.machine_size = MachineSize{4, 512};
  config.network.reset();
  // An even count needs no change, so the log still holds just the line from the first call.
  // Dropping the network gives one slot back.
  fit = fit_to_enclave(paths_, config);
  EXPECT_EQ(fit.hotplug_slots, 5u);
  EXPECT_EQ(logs_.lines().size(), 1u);
}

}  // namespace
}  // namespace kelvo::shim::vm::launch
