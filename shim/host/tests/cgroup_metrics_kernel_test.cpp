// The metrics of a real cgroup v2 directory: cgroup2 mounted in this
// program's own mount namespace (a v1 host may mount it nowhere else), a busy
// child moved into a fresh cgroup below this program's own, never at the top
// of the machine's hierarchy.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/own_cgroups.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "shim/host/cgroup_metrics.hpp"

namespace kelvo::shim::host {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts());

// cgroup2 on a fresh directory; unmounted again when done.
class Cgroup2Mount {
 public:
  Cgroup2Mount() : dir_(platform::testing::make_temp_dir("kelvo-cgroup2")) {
    if (::mount("cgroup2", dir_.c_str(), "cgroup2", 0, nullptr) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~Cgroup2Mount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(dir_, ignored);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// A child that spins in a cgroup of its own; killed, reaped and its cgroup
// removed when done.
class BusyChild {
 public:
  explicit BusyChild(fs::path cgroup) : cgroup_(std::move(cgroup)) {
    fs::create_directory(cgroup_);
    pid_ = ::fork();
    if (pid_ == 0) {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
  }
  ~BusyChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::rmdir(cgroup_.c_str());
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path cgroup_;
  pid_t pid_ = -1;
};

TEST(SandboxMetricsKernel, ABusyChildsCgroupReportsCpuUsage) {
  Cgroup2Mount mount;
  ASSERT_TRUE(mount.mounted()) << "mount cgroup2: " << mount.error();
  const auto own = platform::testing::own_cgroups();
  ASSERT_TRUE(own) << own.error().to_string();
  const auto unified = std::ranges::find_if(*own, &platform::testing::OwnCgroup::unified);
  ASSERT_NE(unified, own->end()) << "no cgroup2 mount reaches this program's cgroup";
  const auto cgroup = unified->dir / ("kelvo-metrics-test-" + std::to_string(::getpid()));
  BusyChild child(cgroup);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(platform::fs::write_file(cgroup / "cgroup.procs", std::to_string(child.pid())));

  io::containerd::cgroups::v2::Metrics metrics;
  for (int attempt = 0; attempt < 200 && metrics.cpu().usage_usec() == 0; ++attempt) {
    ::usleep(10'000);
    metrics = read_cgroup_metrics(cgroup);
  }
  ASSERT_TRUE(metrics.has_cpu());
  EXPECT_GT(metrics.cpu().usage_usec(), 0u);
  EXPECT_GT(metrics.cpu().user_usec() + metrics.cpu().system_usec(), 0u);

  // The controllers a hybrid host keeps on its v1 hierarchies give no files here.
  const auto controllers =
      platform::fs::read_file(unified->dir / "cgroup.subtree_control", platform::testing::kFileMaxBytes).value_or("");
  if (controllers.find("memory") == std::string::npos) {
    EXPECT_FALSE(metrics.has_memory());
  }
  if (controllers.find("pids") == std::string::npos) {
    EXPECT_FALSE(metrics.has_pids());
  }
  if (controllers.find("io") == std::string::npos) {
    EXPECT_FALSE(metrics.has_io());
  }
}

}  // namespace
}  // namespace kelvo::shim::host
