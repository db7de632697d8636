// A shim object built without a metadata factory reads the service at the
// client's default addresses. This program moves into a network namespace of
// its own before anything else runs, and the link-local addresses are put on
// that namespace's loopback: nothing here reaches the machine's service.
#include <sched.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/tests/recording_oom_watchers.hpp"

namespace kelvo::shim::sandbox {
namespace {

// Initialized before main, while no other thread has been started by the tests. unshare moves just
// the calling thread, and threads created later, such as the blocking pool's, inherit its
// namespace. The error number is saved at once, because later calls may overwrite errno.
const int unshare_errno = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;

constexpr std::string_view kRegionPath = "/latest/meta-data/placement/region";

class HostMetadataDefaultEndpoint : public ::testing::Test {
 protected:
  // Without the right to create a namespace the test is skipped, since its addresses would
  // otherwise be set up on the machine itself.
  void SetUp() override {
    if (unshare_errno != 0) {
      GTEST_SKIP() << "no network namespace of its own (" << std::strerror(unshare_errno)
                   << "); the default address is not tried on the machine's";
    }
    // In a new network namespace the loopback interface is down.
    platform::testing::run_command({"ip", "link", "set", "lo", "up"});
    // Values inherited from the caller's environment could change which address the client uses.
    for (const auto* name :
         {"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "QIZ_VX9_METADATA_DISABLED"}) {
      ::unsetenv(name);
    }
  }
  // The IPv6 case sets this variable for the whole process, so it is removed even when an
  // assertion ends the test early.
  void TearDown() override { ::unsetenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE"); }

  // Hands over VM services and OOM watchers but no metadata factory, which leaves the shim to its
  // default client.
  std::shared_ptr<KelvoSandboxShim> shim_without_factory() {
    auto created =
        KelvoSandboxShim::create(io_.get_executor(), *shared_types::SandboxId::parse("0123456789abcdef"), nullptr,
                                 "k8s.io", "/run/containerd/containerd.sock", config::RuntimeConfig{},
                                 KelvoSandboxShim::Environment(vm::VmServices(tree_.paths(), pool_, clock_),
                                                               std::make_shared<testing::RecordingOomWatchers>()));
    if (!created) throw std::runtime_error(created.error().to_string());
    return std::move(*created);
  }

  platform::testing::HostTree tree_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  platform::async::ManualClock clock_;
};

TEST_F(HostMetadataDefaultEndpoint, AShimWithoutAFactoryReachesTheServiceAtItsDefaultAddress) {
  struct Case {
    const char* mode;  // QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE; none: unset
    const char* address;
    const char* listen;
  };
  const Case cases[] = {
      {nullptr, "169.254.169.254/32", "169.254.169.254:80"},
      {"IPv6", "fd00:169:254::254/128", "[fd00:169:254::254]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // nodad skips duplicate address detection, during which a new IPv6 address is tentative and
    // cannot be bound yet.
    platform::testing::run_command({"ip", "address", "add", c.address, "dev", "lo", "nodad"});
    // Set before the shim is created and reads the service; the first case runs with the variable
    // unset.
    if (c.mode) ::setenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", c.mode, 1);
    // A directory for each case keeps the two servers' files apart.
    const auto dir = tree_.paths().root() / (c.mode ? c.mode : "default");
    std::filesystem::create_directories(dir);
    // Listens on the default address itself, so a client that went elsewhere would get no answer
    // from it.
    auto metadata = fakes::instance_metadata::testing::MetadataProcess::start(
        io_, dir, nlohmann::json{{"documents", {{kRegionPath, "xx-north-7"}}}}.dump(), c.listen);
    auto shim = shim_without_factory();

    const auto region = platform::testing::run(io_, shim->host.instance_metadata()->get(std::string(kRegionPath)));

    ASSERT_TRUE(region) << region.error().to_string();
    EXPECT_EQ(*region, "xx-north-7");
    const auto requests = metadata.requests();
    // One PUT, then the read. A retry or a further request would change the count.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["ttl"], "21600");
    EXPECT_EQ(requests[1]["path"], kRegionPath);
    // The shim is told to stop before it goes out of scope. The context has to be restarted
    // because a finished run leaves it stopped, and poll would then return at once. poll runs what
    // is ready without blocking, so the shim's tasks can see the cancellation.
    shim->signals.shutdown.cancel();
    io_.restart();
    io_.poll();
  }
}

}  // namespace
}  // namespace kelvo::shim::sandbox
