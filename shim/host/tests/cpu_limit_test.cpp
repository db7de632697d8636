/*
 * Exercises the CPU cap the shim puts on itself: resolve the process's cgroup, make a child cgroup
 * there, write cpu.max, move the pid in, and fall back to the parent cgroup when that fails. The
 * cgroup tree consists of plain files and directories, so nothing reacts to writes as a kernel
 * would; cpu_child stands in for a level where the cpu controller is available. Results are read
 * back from those files, from image_build_cgroup and from the captured log, which is the only
 * place a failed cap shows up. The sweep of leftover cgroups is tested through the same apply
 * call.
 */
#include "shim/host/cpu_limit.hpp"

#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::shim::host {
namespace {

namespace fs = std::filesystem;

// The tests spell this number out in paths such as "proc/4242" and "kelvo-sandbox-shim-4242", so a
// change here must be made there too.
constexpr pid_t kLimitPid = 4242;

// A cgroup v2 tree in a temporary directory. Real cgroups get their control
// files from the kernel; here a test creates the ones a case needs.
class ShimCpuCapTest : public ::testing::Test {
 protected:
  ShimCpuCapTest() {
    fs::create_directories(root_ / "proc/4242");
    write(root_ / "proc/4242/cgroup", "0::/kubepods/pod1\n");
    fs::create_directories(own_);
  }

  static void write(const fs::path& file, std::string_view text) { ASSERT_TRUE(platform::fs::write_file(file, text)); }
  static std::string read(const fs::path& file) {
    return platform::fs::read_file(file, platform::testing::kFileMaxBytes).value_or("<missing>");
  }

  // The shim cgroup in `directory` with the control files the kernel gives a child whose parent enabled +cpu.
  static fs::path cpu_child(const fs::path& directory) {
    // The name must match the one the code under test derives from the pid, or it would create a
    // fresh directory without cpu.max beside this one.
    const auto child = directory / "kelvo-sandbox-shim-4242";
    fs::create_directories(child);
    // An uncapped starting value, so that a later "20000 100000" proves the cap was written.
    write(child / "cpu.max", "max 100000");
    write(child / "cgroup.procs", "");
    return child;
  }

  platform::testing::HostTree tree_;
  // The members below depend on this order: root_ refers into tree_, the paths are built from
  // root_, and cap_ is given it too. The constructor body runs after them all, so cap_ exists
  // before the cgroup file does.
  const fs::path& root_ = tree_.paths().root();
  fs::path parent_ = root_ / "sys/fs/cgroup/kubepods";
  fs::path own_ = parent_ / "pod1";
  ShimCpuCap cap_{shared_types::HostPaths(root_), kLimitPid};
  platform::testing::LogCapture logs_{"info"};
};

TEST_F(ShimCpuCapTest, CapsTheShimInItsOwnCgroup) {
  const auto child = cpu_child(own_);
  cap_.apply_shim_cpu_cap();

  // Quota and period in microseconds: 20000 of every 100000, a fifth of one CPU.
  EXPECT_EQ(read(child / "cpu.max"), "20000 100000");
  EXPECT_EQ(read(child / "cgroup.procs"), "4242");
  EXPECT_EQ(cap_.image_build_cgroup(), own_ / "kelvo-sandbox-build-4242");
  EXPECT_TRUE(logs_.contains(fmt::format("shim CPU cap applied: cpu.max=20000 100000 under {}", own_.string())));
  EXPECT_TRUE(logs_.contains(fmt::format("image-build cgroup: {}/kelvo-sandbox-build-4242", own_.string())));
}

TEST_F(ShimCpuCapTest, MovesOneLevelUpWhenTheOwnCgroupGivesNoCpuController) {
  // On a plain file a write of "+cpu" is merely stored and no cpu.max appears in the child, which
  // is what makes the first level fail.
  write(own_ / "cgroup.subtree_control", "");
  const auto parent_child = cpu_child(parent_);
  cap_.apply_shim_cpu_cap();

  // +cpu was asked for but did not take: the new child had no cpu.max and is gone again.
  EXPECT_EQ(read(own_ / "cgroup.subtree_control"), "+cpu");
  EXPECT_FALSE(fs::exists(own_ / "kelvo-sandbox-shim-4242"));
  EXPECT_EQ(read(parent_child / "cpu.max"), "20000 100000");
  EXPECT_EQ(read(parent_child / "cgroup.procs"), "4242");
  // The build cgroup follows the level that took the cap, not the shim's original cgroup.
  EXPECT_EQ(cap_.image_build_cgroup(), parent_ / "kelvo-sandbox-build-4242");
  EXPECT_TRUE(logs_.contains(fmt::format("under {}", parent_.string())));
  EXPECT_FALSE(logs_.contains("not applied"));
}

// Failure to cap is not returned to the caller: it yields one warning naming both levels, no build
// cgroup, and no child directories left behind. When the cgroup path cannot be resolved, neither
// level is tried and the warning holds just that reason.
TEST_F(ShimCpuCapTest, RunsUncappedWhenNeitherLevelTakesTheCap) {
  struct Case {
    std::string cgroup_file;
    std::string warning;
  };
  const std::string no_cpu = "cpu controller not available in child cgroup; enable +cpu in";
  const Case cases[] = {
      {"0::/kubepods/pod1\n", fmt::format("shim CPU cap not applied: primary at {0}: {1} {0}/cgroup.subtree_control; "
                                          "fallback at {2}: {1} {2}/cgroup.subtree_control",
                                          own_.string(), no_cpu, parent_.string())},
      {"0::/../x\n", "shim CPU cap not applied: resolve cgroup: cgroup path contains traversal: ../x"},
      {"", "shim CPU cap not applied: resolve cgroup: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // An empty string stands for a missing file here, not for a file without content.
    if (c.cgroup_file.empty()) {
      fs::remove(root_ / "proc/4242/cgroup");
    } else {
      write(root_ / "proc/4242/cgroup", c.cgroup_file);
    }
    platform::testing::LogCapture logs("info");
    // The same cap_ is applied again for each case; the cgroup file is read anew each time, so the
    // changed content takes effect.
    cap_.apply_shim_cpu_cap();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::cpu_limit");
    EXPECT_EQ(lines[0].message, c.warning);
    EXPECT_EQ(cap_.image_build_cgroup(), std::nullopt);
    EXPECT_FALSE(fs::exists(own_ / "kelvo-sandbox-shim-4242"));
    EXPECT_FALSE(fs::exists(parent_ / "kelvo-sandbox-shim-4242"));
  }
}

// Calls move_into_capped_cgroup directly, without the fallback, so that each step's error text can
// be seen by itself.
TEST_F(ShimCpuCapTest, ReportsWhichStepFailed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& child)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"cpu.max unwritable",
       [](const fs::path& child) {
         // A directory in the place of cpu.max makes the write fail with error 21.
         fs::create_directories(child / "cpu.max");
         write(child / "cgroup.procs", "");
       },
       "write cpu.max at {}/cpu.max: Is a directory (os error 21)"},
      {"no cgroup.procs",
       [](const fs::path& child) {
         fs::create_directories(child);
         write(child / "cpu.max", "max 100000");
       },
       "migrate self into {}/cgroup.procs: No such file or directory (os error 2)"},
      {"directory is a file", [](const fs::path& child) { write(child.parent_path(), ""); },
       "create cgroup {}: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto directory = own_ / c.name;
    const auto child = directory / "kelvo-sandbox-shim-4242";
    c.prepare(child);
    auto moved = move_into_capped_cgroup(directory, kLimitPid);
    ASSERT_FALSE(moved);
    // The expected text is a format string known only at run time, hence fmt::runtime; its
    // placeholder takes the child's path.
    EXPECT_EQ(moved.error().to_string(), fmt::format(fmt::runtime(c.error), child.string()));
  }
}

TEST_F(ShimCpuCapTest, SweepRemovesOnlyEmptyShimAndBuildCgroupsOfOtherShims) {
  struct Case {
    std::vector<std::string> stale;
    std::string record;
  };
  // The two cases also cover the plural and the singular wording of the log record. Leading zeros,
  // as in "0099", still count as a pid.
  const Case cases[] = {
      {{"kelvo-sandbox-shim-17", "kelvo-sandbox-build-0099"},
       "shim cgroup sweep: removed 2 stale shim cgroups under {}"},
      {{"kelvo-sandbox-build-5"}, "shim cgroup sweep: removed 1 stale shim cgroup under {}"},
  };
  // Names that come close but must survive: no digits after the prefix, a letter among the digits,
  // and another prefix altogether.
  const std::vector<std::string> kept_dirs = {"kelvo-sandbox-shim-", "kelvo-sandbox-shim-12a", "kelvo-sandbox-build-x1",
                                              "other-123"};
  for (const auto& c : cases) {
    // Starts from an empty cgroup, so the count in the log record covers only this case's stale
    // directories.
    fs::remove_all(own_);
    fs::create_directories(own_);
    const auto own_child = cpu_child(own_);
    for (const auto& name : c.stale) fs::create_directories(own_ / name);
    for (const auto& name : kept_dirs) fs::create_directories(own_ / name);
    write(own_ / "kelvo-sandbox-shim-31", "a file, not a cgroup");
    fs::create_directories(own_ / "kelvo-sandbox-shim-55/child");  // busy: the kernel refuses its removal

    platform::testing::LogCapture logs("info");
    ShimCpuCap cap(shared_types::HostPaths(root_), kLimitPid);
    cap.apply_shim_cpu_cap();

    for (const auto& name : c.stale) EXPECT_FALSE(fs::exists(own_ / name)) << name;
    for (const auto& name : kept_dirs) EXPECT_TRUE(fs::is_directory(own_ / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(own_ / "kelvo-sandbox-shim-31"));
    EXPECT_TRUE(fs::is_directory(own_ / "kelvo-sandbox-shim-55"));
    // The shim's own cgroup matches the name pattern as well, but the sweep must spare it.
    EXPECT_TRUE(fs::is_directory(own_child));
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(c.record), own_.string())));
  }
}

TEST_F(ShimCpuCapTest, AppliesOnceForAllCallers) {
  const auto child = cpu_child(own_);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([this] { cap_.apply_once(); });
  // Destroying the jthreads joins them, so all four calls have finished before the files are read.
  callers.clear();
  EXPECT_EQ(read(child / "cpu.max"), "20000 100000");

  // A later Start request changes nothing.
  write(child / "cpu.max", "max 100000");
  // Would write the cap again if it ran a second time; unlike apply_shim_cpu_cap, apply_once does
  // nothing after the first run.
  cap_.apply_once();
  EXPECT_EQ(read(child / "cpu.max"), "max 100000");
  std::size_t applied = 0;
  for (const auto& line : logs_.lines()) applied += line.message.starts_with("shim CPU cap applied") ? 1 : 0;
  EXPECT_EQ(applied, 1u);
}

}  // namespace
}  // namespace kelvo::shim::host
