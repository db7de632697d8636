/*
 * Checks what KelvoSandboxShim::create builds from an id, a configuration and an environment, and
 * what is released when the shim is dropped. The fixture roots the host paths in a temporary
 * directory and supplies a manual clock, recording OOM watchers and a metadata service without
 * documents, so the tests create real shims but start no VM. They then read the launch template,
 * the jail paths, the uid lease and the state straight from the shim, or the error text when
 * creation fails.
 */
#include "shim/sandbox/kelvo_sandbox_shim.hpp"

#include <unistd.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"
#include "shim/sandbox/tests/recording_oom_watchers.hpp"
#include "shim/vm/backend/glowspindle_backend.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace fs = std::filesystem;

// Refuses one resource and passes the others to the host, so the capture fails partway through
// with a known name and errno.
int failing_getrlimit(int resource, struct rlimit* limit) {
  if (resource == RLIMIT_FSIZE) {
    errno = EPERM;
    return -1;
  }
  return host_getrlimit(resource, limit);
}

class KelvoSandboxShimTest : public ::testing::Test {
 protected:
  KelvoSandboxShimTest() { fs::create_directories(root_ / "etc"); }
  ~KelvoSandboxShimTest() override { fs::remove_all(root_); }

  // Returned by value, so that a test can replace a single part, such as getrlimit, before
  // creating the shim.
  KelvoSandboxShim::Environment environment() {
    KelvoSandboxShim::Environment environment(vm::VmServices(paths_, pool_, clock_),
                                              std::make_shared<testing::RecordingOomWatchers>());
    environment.instance_metadata = testing::no_instance_metadata();
    return environment;
  }

  // The parse result is dereferenced unchecked, so `id` has to be a valid sandbox id. The null
  // argument means that the shim has no event publisher.
  SandboxResult<std::shared_ptr<KelvoSandboxShim>> create(std::string id, const config::RuntimeConfig& config,
                                                          KelvoSandboxShim::Environment env) {
    return KelvoSandboxShim::create(io_.get_executor(), *shared_types::SandboxId::parse(std::move(id)), nullptr,
                                    "k8s.io", "/run/containerd/containerd.sock", config, std::move(env));
  }

  // The lock is held only inside this function, while the reference stays valid as long as the
  // shim keeps this backend. Nothing else may hold the lock at the time of the call. The cast
  // throws std::bad_cast if the backend is of another type.
  static const vm::backend::GlowspindleBackend& backend_of(const KelvoSandboxShim& shim) {
    auto access = shim.vm.backend->try_lock();
    return dynamic_cast<const vm::backend::GlowspindleBackend&>(***access);
  }

  platform::testing::LogCapture logs_;  // no passwd or group in the test tree: warnings only
  // The process id keeps test programs running at the same time out of each other's trees. paths_
  // is built from root_ and so has to be declared after it.
  fs::path root_ = fs::path("/tmp") / ("kshim-" + std::to_string(::getpid()));
  shared_types::HostPaths paths_{root_};
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  platform::async::ManualClock clock_;
};

TEST_F(KelvoSandboxShimTest, DefaultsWithoutConfiguration) {
  auto shim = create("0123456789abcdef", config::RuntimeConfig{}, environment());
  ASSERT_TRUE(shim) << shim.error().to_string();
  const auto& s = **shim;
  EXPECT_EQ(s.vm.launch_template.kernel_path, "/usr/share/kelvo-sandbox/vmlinux");
  EXPECT_FALSE(s.vm.launch_template.format_overlay);
  EXPECT_TRUE(s.vm.launch_template.cpu_overcommit);
  EXPECT_FALSE(s.vm.launch_template.cpu_accounting);
  EXPECT_FALSE(s.vm.launch_template.debug);
  EXPECT_EQ(s.vm.launch_template.rootfs_dmb_mib, 16u);
  EXPECT_EQ(s.vm.launch_template.overlay_dmb_mib, 16u);
  EXPECT_EQ(s.vm.launch_template.hotplug_dmb_mib, 16u);
  EXPECT_EQ(s.vm.launch_template.vsock_dmb_mib, 4u);
  EXPECT_EQ(s.vm.launch_template.net_dmb_mib, 8u);
  EXPECT_FALSE(s.signals.guest_dead.is_cancelled());
  EXPECT_FALSE(s.signals.shutdown.is_cancelled());

  const auto& backend = backend_of(s);
  const auto& vm = backend.vm();
  // The short id is the first 12 characters of the 16-character id, and it names both the jail and
  // the data directory.
  EXPECT_EQ(vm.jail.short_id, "0123456789ab");
  EXPECT_EQ(vm.jail.jail_root, "/var/lib/kelvo-sandbox/glowspindle/0123456789ab/root");
  EXPECT_EQ(vm.jail.api_socket_path, "/var/lib/kelvo-sandbox/glowspindle/0123456789ab/root/run/glowspindle.socket");
  EXPECT_EQ(vm.jail.data_dir, "/var/lib/kelvo-sandbox/0123456789ab");
  EXPECT_EQ(vm.pcie_slots, 32u);
  // The leased number serves as both uid and gid.
  EXPECT_EQ(vm.jail.uid, s.host.uid_lease.uid());
  EXPECT_EQ(vm.jail.gid, s.host.uid_lease.uid());
  // Creating the shim prepares the backend but launches nothing.
  EXPECT_FALSE(backend.has_process());
  EXPECT_FALSE(backend.process());
  EXPECT_EQ(vm.throttle, s.host.throttle);

  auto state = s.state->try_lock();
  // The state has to be unlocked once create has returned; the assertion also guards the
  // dereference below.
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<NotCreated>(**state));
}

TEST_F(KelvoSandboxShimTest, ConfigurationIsCarriedIntoTheLaunchTemplateAndBackend) {
  config::RuntimeConfig config;
  config.kernel_path = "/opt/k/vmlinux";
  config.format_overlay = true;
  config.cpu_overcommit = false;
  config.cpu_accounting = true;
  config.debug = true;
  config.pcie_slots = 8;
  config.data_base_dir = "/srv/ks";
  auto shim = create("0123456789ab", config, environment());  // a 12-byte id is its own short id
  ASSERT_TRUE(shim) << shim.error().to_string();
  const auto& s = **shim;
  EXPECT_EQ(s.vm.launch_template.kernel_path, "/opt/k/vmlinux");
  EXPECT_TRUE(s.vm.launch_template.format_overlay);
  EXPECT_FALSE(s.vm.launch_template.cpu_overcommit);
  EXPECT_TRUE(s.vm.launch_template.cpu_accounting);
  EXPECT_TRUE(s.vm.launch_template.debug);
  const auto& vm = backend_of(s).vm();
  // data_base_dir replaces /var/lib/kelvo-sandbox in both paths, while the parts below it stay the
  // same.
  EXPECT_EQ(vm.jail.jail_root, "/srv/ks/glowspindle/0123456789ab/root");
  EXPECT_EQ(vm.jail.data_dir, "/srv/ks/0123456789ab");
  EXPECT_EQ(vm.pcie_slots, 8u);
}

// The uid is held through a lock file that exists as long as the lease, which the shim owns.
TEST_F(KelvoSandboxShimTest, DroppingTheShimReleasesItsUid) {
  fs::path lock;
  platform::async::CancellationToken shutdown;
  {
    auto shim = create("0123456789abcdef", config::RuntimeConfig{}, environment());
    ASSERT_TRUE(shim);
    lock = (*shim)->host.uid_lease.path();
    // This copy shares its state with the shim's token, so the shutdown can still be signalled
    // after the shim is gone.
    shutdown = (*shim)->signals.shutdown;
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));  // the throttle report holds the registry and a token, not the shim
  shutdown.cancel();
  io_.run();  // and ends with the shutdown
}

// Each failure carries the name of its step. The limits are captured before a uid is leased, so
// the first failure leaves no lock directory behind.
TEST_F(KelvoSandboxShimTest, FailuresAreReportedAsOtherWithTheirStep) {
  auto env = environment();
  env.getrlimit = failing_getrlimit;
  auto no_rlimits = create("0123456789abcdef", config::RuntimeConfig{}, env);
  ASSERT_FALSE(no_rlimits);
  EXPECT_EQ(no_rlimits.error().to_string(),
            "Other: capture rlimits: getrlimit(RLIMIT_FSIZE): EPERM: Operation not permitted");
  EXPECT_FALSE(fs::exists(root_ / "var/lib/kelvo-sandbox/uid-locks"));  // no lock was taken

  fs::create_directories(root_ / "var/lib");
  // A plain file where the directory should be makes creating the lock directory below it fail
  // even for root, whom permission bits would not stop.
  std::ofstream(root_ / "var/lib/kelvo-sandbox") << "not a directory";
  auto no_uid = create("0123456789abcdef", config::RuntimeConfig{}, environment());
  ASSERT_FALSE(no_uid);
  EXPECT_TRUE(no_uid.error().to_string().starts_with("Other: uid allocation: ")) << no_uid.error().to_string();
}

}  // namespace
}  // namespace kelvo::shim::sandbox
