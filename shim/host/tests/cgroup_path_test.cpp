/*
 * Checks how resolve_own_cgroup_path turns the first line of a process's proc cgroup file into a
 * directory under sys/fs/cgroup, using a temporary tree in place of the real host root.
 */
#include "shim/host/cgroup_path.hpp"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::shim::host {
namespace {

namespace fs = std::filesystem;

constexpr pid_t kPid = 4242;

class ResolveOwnCgroupPathTest : public ::testing::Test {
 protected:
  void write_cgroup_file(std::string_view content) {
    fs::create_directories(root_ / "proc" / std::to_string(kPid));
    ASSERT_TRUE(platform::fs::write_file(root_ / "proc" / std::to_string(kPid) / "cgroup", content));
  }

  // Must stay the first member: root_ and paths_ are references into it.
  platform::testing::HostTree tree_;
  const fs::path& root_ = tree_.paths().root();
  const shared_types::HostPaths& paths_ = tree_.paths();
};

TEST_F(ResolveOwnCgroupPathTest, JoinsTheUnifiedPathOfTheFirstLineAndRefusesTraversal) {
  struct Case {
    std::string content;
    // Unset means the case expects `error`; an empty string means the cgroup root itself.
    std::optional<std::string> relative;  // under sys/fs/cgroup
    std::string error;
  };
  const Case cases[] = {
      {"0::/kubepods.slice/pod1/shim\n", "kubepods.slice/pod1/shim", ""},
      {"0::/\n", "", ""},
      {"0::", "", ""},
      // Another hierarchy's line first: the root, whatever follows.
      {"12:cpu,cpuacct:/kubepods/pod1\n0::/kubepods/pod1\n", "", ""},
      {"", "", ""},
      // A second slash must not turn the join into an absolute path.
      {"0:://etc\n", "etc", ""},
      {"0::/a/../b\n", std::nullopt, "cgroup path contains traversal: a/../b"},
      {"0::/..\n", std::nullopt, "cgroup path contains traversal: .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_cgroup_file(c.content);
    auto resolved = resolve_own_cgroup_path(kPid, paths_);
    if (c.relative) {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      const auto base = root_ / "sys/fs/cgroup";
      // Joining an empty path would add a trailing slash, and "cgroup/" does not compare equal to
      // "cgroup", so the root is compared on its own.
      EXPECT_EQ(*resolved, c.relative->empty() ? base : base / *c.relative);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().to_string(), c.error);
    }
  }
}

// No cgroup file is written here, so the read fails and the plain system error must come through
// without added context.
TEST_F(ResolveOwnCgroupPathTest, ReportsTheReadError) {
  auto resolved = resolve_own_cgroup_path(kPid, paths_);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo::shim::host
