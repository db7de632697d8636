/*
 * Checks the metrics a sandbox reports for its VM monitor process, asking over the harness's
 * socket pair as containerd would. The pid comes from the fake backend; the handler follows that
 * pid's cgroup file in the host tree to a cgroup directory and reads the statistics there. A test
 * therefore sets the pid and writes the files before it asks, then parses the serialized cgroup v2
 * message out of the reply.
 */
#include "shim/sandbox/sandbox_metrics.hpp"

#include <gtest/gtest.h>

#include "cgroups/v2/metrics.pb.h"
#include "protocol/timestamp.hpp"
#include "shim/sandbox/tests/sandbox_harness.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sandbox_api = protocol::sandbox_api;
namespace v2 = ::io::containerd::cgroups::v2;
using protocol::Context;

// Has to agree with the 4242 spelled out in the /proc paths the tests write.
constexpr std::uint32_t kVmPid = 4242;

class SandboxMetrics : public testing::SandboxHarness {
 protected:
  // The default id is the sandbox's own; pass another to exercise the mismatch.
  protocol::TtrpcResult<sandbox_api::SandboxMetricsResponse> metrics(std::string id = std::string(testing::kSandboxId)) {
    sandbox_api::SandboxMetricsRequest request;
    request.set_sandbox_id(std::move(id));
    return run(client_->sandbox_metrics(Context(), request));
  }
  // The reply carries the statistics as serialized bytes beside a type URL. A parse failure is
  // recorded without ending the test, and the caller then compares whatever was parsed.
  static v2::Metrics decoded(const sandbox_api::SandboxMetricsResponse& reply) {
    v2::Metrics metrics;
    EXPECT_TRUE(metrics.ParseFromString(reply.metrics().data().value()));
    return metrics;
  }
};

TEST_F(SandboxMetrics, FailsWithoutAVmMonitorProcess) {
  // No pid has been set, so the backend has no VM process to report.
  const auto reply = metrics();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status(),
            platform::ttrpc::Status(platform::ttrpc::Code::Unknown, "ttrpc err: SandboxMetrics: VM not running"));
  EXPECT_TRUE(logs_.contains("SandboxMetrics: id=0123456789abcdef"));

  // There is still no VM, yet the code is InvalidArgument and not Unknown: the id is checked
  // before the process is looked for.
  const auto other = metrics("other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status().code, std::int32_t(platform::ttrpc::Code::InvalidArgument));
}

TEST_F(SandboxMetrics, ReadsTheVmMonitorsCgroup) {
  set_vm_pid(kVmPid);
  // "0::" marks the unified hierarchy's entry. What follows is taken below /sys/fs/cgroup, so this
  // line leads to /sys/fs/cgroup/kubepods.slice/pod1/vm, where the next files are placed.
  tree_.holds("/proc/4242/cgroup", "0::/kubepods.slice/pod1/vm\n");
  tree_.holds("/sys/fs/cgroup/kubepods.slice/pod1/vm/cpu.stat", "usage_usec 77\n");
  tree_.holds("/sys/fs/cgroup/kubepods.slice/pod1/vm/memory.current", "4096\n");
  // "max" means no limit and is reported as a usage_limit of 0.
  tree_.holds("/sys/fs/cgroup/kubepods.slice/pod1/vm/memory.max", "max\n");
  tree_.holds("/sys/fs/cgroup/kubepods.slice/pod1/vm/io.stat", "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0\n");

  const auto reply = metrics();

  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto& metric = reply->metrics();
  EXPECT_EQ(metric.id(), testing::kSandboxId);
  EXPECT_EQ(metric.data().type_url(), "io.containerd.cgroups.v2.Metrics");
  // Generated messages have no equality operator, so the serialized forms are compared. The match
  // is exact because the harness's clock is a manual one.
  EXPECT_EQ(metric.timestamp().SerializeAsString(), protocol::timestamp_of(clock_.system_now()).SerializeAsString());
  const auto stats = decoded(*reply);
  EXPECT_EQ(stats.cpu().usage_usec(), 77u);
  EXPECT_EQ(stats.memory().usage(), 4096u);
  EXPECT_EQ(stats.memory().usage_limit(), 0u);
  // One device line in io.stat makes one usage entry.
  ASSERT_EQ(stats.io().usage_size(), 1);
  EXPECT_EQ(stats.io().usage(0).wios(), 4u);
  // The tree holds no pids file, and a missing file leaves its part unset instead of failing the
  // call.
  EXPECT_FALSE(stats.has_pids());
}

TEST_F(SandboxMetrics, ResolvesTheCgroupFromTheFirstLineOfTheProcessesCgroupFile) {
  set_vm_pid(kVmPid);
  // The two directories hold different usages, so the number in the reply tells which one was
  // read: 5 is the root, 6 is /pod.
  tree_.holds("/sys/fs/cgroup/cpu.stat", "usage_usec 5\n");
  tree_.holds("/sys/fs/cgroup/pod/cpu.stat", "usage_usec 6\n");
  struct Case {
    std::string cgroup_file;
    std::string outcome;  // usage_usec, or the error
  };
  const Case cases[] = {
      {"0::/pod\n", "6"},
      {"12:cpu,cpuacct:/pod\n0::/pod\n", "5"},  // not the unified entry first: the root
      {"0::/pod/../x\n", "ttrpc err: SandboxMetrics: cgroup path: cgroup path contains traversal: pod/../x"},
      {"0::/none\n", "absent"},  // no readable file: every part absent, the type still set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup_file);
    // Replaces the previous case's file at the same path; the handler reads it anew on the next
    // request.
    tree_.holds("/proc/4242/cgroup", c.cgroup_file);
    const auto reply = metrics();
    if (!reply) {
      EXPECT_EQ(reply.error().status().message, c.outcome);
      continue;
    }
    EXPECT_EQ(reply->metrics().data().type_url(), "io.containerd.cgroups.v2.Metrics");
    const auto stats = decoded(*reply);
    // has_cpu() tells a missing part from a usage of zero, which would otherwise look the same.
    EXPECT_EQ(stats.has_cpu() ? std::to_string(stats.cpu().usage_usec()) : "absent", c.outcome);
  }
}

}  // namespace
}  // namespace kelvo::shim::sandbox
