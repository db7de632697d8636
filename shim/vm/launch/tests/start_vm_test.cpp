#include "build_paths.hpp"
#include "shim/vm/launch/start_vm.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/vm_monitor/record.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shim/vm/launch/monitor_process.hpp"

namespace kelvo::shim::vm::launch {
namespace {

// The variable exists only for its initialiser, which registers the environment before main runs.
// GoogleTest takes ownership of the object and sets it up ahead of the first test, and so before
// the first fixture mounts anything.
[[maybe_unused]] auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Launch = std::expected<VmHandle, VmError>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Names the data directory, the jail directory and the launcher's `--id` alike.
constexpr const char* kShortId = "0123456789ab";
// Serves as both uid and gid, so the launcher's arguments and the ownership checks expect the same
// number twice.
constexpr std::uint32_t kUid = 100042;
const std::string kBootArgsText =
    "console=ttyAMA0 reboot=k panic=1 root=/dev/vda ro init=/sbin/kelvo-sandbox-agent setup-ephemeral-storage "
    "--exec-init overlay_root=vdb rootwait net.ifnames=0 quiet";

// A configuration call as the monitor stand-in recorded it.
struct Call {
  std::string path;
  // Kept as raw JSON text, so comparing bodies also fixes the order of their keys.
  std::string body;
  friend bool operator==(const Call&, const Call&) = default;
  // Lets GoogleTest print a failed comparison as readable text.
  friend std::ostream& operator<<(std::ostream& out, const Call& call) { return out << call.path << " " << call.body; }
};

// Launches VMs from the jail launcher and VM monitor stand-ins, found on
// PATH, into a tmpfs in a private mount namespace, with time between the
// socket polls moved by hand.
class StartVmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = std::string(build_paths::kFakesPath) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  static std::filesystem::path mount_tmpfs(const std::filesystem::path& dir) {
    // Called from a member initialiser and returning a value, it cannot use ASSERT; the throw
    // fails the test instead.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) throw std::runtime_error("mount tmpfs failed");
    return dir;
  }

  StartVmTest() {
    std::filesystem::create_directories(images_);
    // The launch configuration names `vmlinux`, which is not written here: the launch has to pick
    // the compressed file beside it.
    std::ofstream(images_ / "vmlinuz") << "kernel";
    std::ofstream(images_ / "rootfs.ext4") << "rootfs";
    config::RuntimeConfig runtime;
    runtime.data_base_dir = base_.native();
    // The `host` directory does not exist yet, so a launch finds no enclave driver unless the test
    // creates its files.
    vm_.emplace(VmServices(shared_types::HostPaths(dir_ / "host"), pool_, clock_), runtime, kShortId, kUid, registry_);
    set_env("KELVO_FAKE_VM_RECORD", record_.native());
  }

  ~StartVmTest() override {
    // Cancelling comes before the drain so that coroutines waiting on the token can end while the
    // members they use still exist. The mount goes last, and lazily, because a jail's own mount or
    // open files may still hold it.
    launch_.token.cancel();
    platform::testing::drain(io_);
    launch_.child.reset();  // kills the monitor
    // The environment is shared by the whole process, so a mode set for one test would otherwise
    // carry over to the next.
    for (const auto& name : env_names_) ::unsetenv(name.c_str());
    ::umount2(dir_.c_str(), MNT_DETACH);
  }

  // Seen by the stand-ins, which inherit the launch's environment.
  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Remembered for the destructor. The PATH change of the suite is not in this list and stays in
    // place between tests.
    env_names_.push_back(name);
  }

  VmLaunchConfig launch_config() const {
    // The defaults describe a network-isolated pod with overcommit on and debug off; tests change
    // only what they are about.
    VmLaunchConfig config;
    config.kernel_path = images_ / "vmlinux";
    config.netns_path = "/var/run/netns/cni-test";
    config.machine_size = MachineSize{2, 512};
    config.overlay_size_mib = 64;
    return config;
  }

  platform::Awaitable<void> run_launch(VmLaunchConfig config) {
    // The coroutine is detached, so the result travels through `result_`, which the loop in
    // `launch()` watches. Taking the config by value lets the coroutine frame own it for as long
    // as it runs.
    result_ = co_await start_vm(*vm_, launch_, std::move(config));
  }

  // What the clock waits for between two socket polls.
  enum class Await { SocketOrExit, Exit, Nothing };

  // Runs the launch to its end, moving the clock on between socket polls.
  Launch launch(VmLaunchConfig config, Await await = Await::SocketOrExit) {
    // An exception that leaves the coroutine is dropped by `detached`. It then shows only as
    // `result_` staying empty until the deadline below.
    asio::co_spawn(io_, run_launch(std::move(config)), asio::detached);
    // This limit is in real time, apart from the manual clock, so a stuck launch ends the test and
    // not just the polls.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!result_) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the launch did not finish");
      // A context that has run out of work counts as stopped and would return from `run_for` at
      // once without the restart.
      io_.restart();
      io_.run_for(2ms);
      // With no sleeper the launch is busy elsewhere, such as in an API call. Moving the clock
      // then would count polls that never took place.
      if (result_ || clock_.sleepers() == 0) continue;
      // The monitor is a real process and needs real time to act. Waiting for it here keeps the
      // number of clock steps independent of the machine's speed.
      if (await != Await::Nothing) await_monitor(await == Await::SocketOrExit);
      // One step is one poll interval, which is what lets tests compare `advances_` with a number
      // of polls.
      clock_.advance(kSocketPollInterval);
      ++advances_;
    }
    // `result_` stays engaged after the move, so each fixture is good for one launch; a second
    // call would find a result already there.
    return std::move(*result_);
  }

  void await_monitor(bool or_socket) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Running out of time is no failure here. The clock then moves on anyway, and the launch
    // itself decides what the missing socket means.
    while (!(or_socket && std::filesystem::exists(vm_->jail.api_socket_path)) &&
           std::chrono::steady_clock::now() < deadline) {
      // A pidfd turns readable when its process ends. The 10 ms timeout also paces the look at the
      // socket file. The child is present by now, since the launch stores it before it first
      // sleeps on the clock.
      pollfd ended{launch_.child->pidfd(), POLLIN, 0};
      if (::poll(&ended, 1, 10) > 0) return;
    }
  }

  std::vector<std::string> launcher_argv() const {
    for (const auto& line : fakes::vm_monitor::read_records(record_)) {
      if (line["event"] == "launch") return line["argv"].get<std::vector<std::string>>();
    }
    // No launch record gives an empty list, so a comparison with the expected arguments fails
    // plainly.
    return {};
  }

  std::vector<Call> calls() const {
    std::vector<Call> result;
    for (const auto& line : fakes::vm_monitor::read_records(record_)) {
      // The launcher's record shares the file with the requests and is skipped.
      if (line["event"] != "request") continue;
      // ASSERT needs a function that returns void, so a wrong method is noted and the call is
      // still listed.
      EXPECT_EQ(line["method"], "PUT");
      result.push_back(Call{line["path"], line["body"]});
    }
    return result;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const auto& line : logs_.lines()) {
      // The capture also takes info lines, which are left out so that tests can compare the whole
      // list.
      if (line.level == platform::log::Level::Warn) texts.push_back(line.message);
    }
    return texts;
  }

  static struct stat stat_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  }

  platform::testing::LogCapture logs_{"info"};
  platform::testing::HostTree tree_;
  // Mounting during member initialisation puts the paths below on the tmpfs from the start. It has
  // to come after `tree_`, whose directory it covers; the destructor's body detaches it before
  // `tree_` is destroyed.
  std::filesystem::path dir_ = mount_tmpfs(tree_.paths().root());
  std::filesystem::path images_ = dir_ / "images";
  std::filesystem::path base_ = dir_ / "base";
  std::filesystem::path data_dir_ = base_ / kShortId;
  std::filesystem::path jail_root_ = base_ / "glowspindle" / kShortId / "root";
  std::filesystem::path record_ = dir_ / "record.jsonl";
  // Declared before `launch_`, so it outlives the child process object, which was spawned with its
  // executor.
  asio::io_context io_;
  platform::async::BlockingPool pool_{2};
  platform::async::ManualClock clock_;
  std::shared_ptr<throttle::ThrottleRegistry> registry_ = std::make_shared<throttle::ThrottleRegistry>();
  std::optional<GlowspindleVm> vm_;
  LaunchState launch_;
  std::optional<Launch> result_;
  // Poll intervals the socket wait has slept through.
  int advances_ = 0;
  std::vector<std::string> env_names_;
};

TEST_F(StartVmTest, BootsANetworkIsolatedPodWithTheFixedConfigurationSequence) {
  // Left over in the jail: replaced by the FIFO.
  std::filesystem::create_directories(data_dir_ / "overlay-upper");
  std::ofstream(data_dir_ / "overlay-upper" / "gs-metrics.fifo") << "stale";

  const auto handle = launch(launch_config());
  ASSERT_TRUE(handle) << handle.error().to_string();

  // Everything after `--` is for the monitor, not the launcher. The socket path there is relative
  // because it is resolved inside the jail root.
  EXPECT_EQ(launcher_argv(),
            (std::vector<std::string>{build_paths::kFakeClavernExecutable, "--id", kShortId, "--exec-file",
                                      build_paths::kFakeVmMonitorExecutable, "--uid", "100042", "--gid", "100042",
                                      "--chroot-base-dir", base_.native(), "--netns", "/var/run/netns/cni-test", "--",
                                      "--api-sock", "run/glowspindle.socket", "--enable-pci"}));
  // Order counts: the devices come before `/enclave`, and the start action is last. File names are
  // relative to the jail root, and with no limits set no body carries a limiter.
  EXPECT_EQ(calls(),
            (std::vector<Call>{
                {"/boot-source", R"({"kernel_image_path":"vmlinuz","boot_args":")" + kBootArgsText + "\"}"},
                {"/machine-config", R"({"vcpu_count":2,"mem_size_mib":512})"},
                {"/metrics", R"({"metrics_path":"gs-metrics.fifo"})"},
                {"/drives/rootfs",
                 R"({"drive_id":"rootfs","path_on_host":"rootfs.ext4","is_root_device":false,"is_read_only":true,)"
                 R"("cache_type":"Unsafe","dmb_size_mib":16})"},
                {"/drives/overlay",
                 R"({"drive_id":"overlay","path_on_host":"overlay.img","is_root_device":false,"is_read_only":false,)"
                 R"("cache_type":"Unsafe","dmb_size_mib":16})"},
                {"/vsock", R"({"guest_cid":3,"uds_path":"vm.vsock","dmb_size_mib":4})"},
                {"/enclave", R"({"debug_mode":false,"direct_mode":false,"hotplug_mode":true,"cpu_overcommit":true,)"
                             R"("cpu_accounting":false})"},
                {"/actions", R"({"action_type":"InstanceStart"})"},
            }));

  EXPECT_EQ(handle->vsock_path, jail_root_ / "vm.vsock");
  EXPECT_EQ(handle->jail_root, jail_root_);
  EXPECT_EQ(handle->images_dir, data_dir_ / "images");
  EXPECT_EQ(handle->pid, static_cast<std::uint32_t>(launch_.child->pid()));
  EXPECT_EQ(handle->machine_size, (MachineSize{2, 512}));
  EXPECT_EQ(handle->free_pcie_slots, 5u);  // no driver: 8 devices, 3 fixed
  ASSERT_TRUE(launch_.launched);
  EXPECT_EQ(launch_.launched->pid, handle->pid);
  // Taken from the configuration's default before the first step of the launch, so later hotplugs
  // can use the same size.
  EXPECT_EQ(launch_.hotplug_dmb_size_mib, 16u);

  // The guest image directory shows through the jail root, which like the
  // images directory and the FIFO belongs to the sandbox's uid.
  EXPECT_TRUE(std::filesystem::exists(jail_root_ / "vmlinuz"));
  EXPECT_TRUE(std::filesystem::is_regular_file(jail_root_ / "overlay.img"));
  EXPECT_TRUE(S_ISFIFO(stat_of(jail_root_ / "gs-metrics.fifo").st_mode));
  for (const auto& path : {jail_root_, data_dir_ / "images", jail_root_ / "gs-metrics.fifo"}) {
    EXPECT_EQ(stat_of(path).st_uid, kUid) << path;
    EXPECT_EQ(stat_of(path).st_gid, kUid) << path;
  }
  // Console capture comes with debug, which is off here.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "console.log"));
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
  EXPECT_TRUE(logs_.contains("gs_metrics: metrics FIFO configured at " + (jail_root_ / "gs-metrics.fifo").string()));
  EXPECT_TRUE(logs_.contains("Starting glowspindle with socket: \"" + vm_->jail.api_socket_path.string() + "\""));
}

TEST_F(StartVmTest, AttachesTheNetworkWithItsLimitsAndCapturesTheConsoleInDebug) {
  auto config = launch_config();
  // The MAC bytes are written as two hex digits each, so these six become `02:00:00:00:00:01`.
  config.network = NetworkAttachment{"tap0", {2, 0, 0, 0, 0, 1}};
  // The first number limits bandwidth and the second operations, and a 0 leaves its part out. `{0,
  // 500}` gives only an `ops` bucket of 500 that refills every 1000 ms, and `{1000000, 0}` only a
  // `bandwidth` bucket.
  config.rootfs_rate_limit = DriveRateLimit{0, 500};
  config.rx_rate_limit = DriveRateLimit{1000000, 0};
  config.debug = true;
  config.cpu_overcommit = false;
  config.cpu_accounting = true;
  // An odd count with overcommit off: 3 has to appear as 4 both in the request and in the handle.
  config.machine_size = MachineSize{3, 1024};
  const auto handle = launch(config);
  ASSERT_TRUE(handle) << handle.error().to_string();

  const auto argv = launcher_argv();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
            (std::vector<std::string>{"--enable-pci", "--log-path", "log", "--level", "Debug"}));
  const auto made = calls();
  std::vector<std::string> paths;
  for (const auto& call : made) paths.push_back(call.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/boot-source", "/machine-config", "/metrics", "/drives/rootfs",
                                             "/drives/overlay", "/vsock", "/network-interfaces/eth0", "/enclave",
                                             "/actions"}));
  // The network adds a ninth call, between `/vsock` and `/enclave`. Asserting the size first keeps
  // the indexes below in range.
  ASSERT_EQ(made.size(), 9u);
  EXPECT_EQ(made[1].body, R"({"vcpu_count":4,"mem_size_mib":1024})");
  EXPECT_EQ(made[3].body,
            R"({"drive_id":"rootfs","path_on_host":"rootfs.ext4","is_root_device":false,"is_read_only":true,)"
            R"("rate_limiter":{"ops":{"size":500,"refill_time":1000}},"cache_type":"Unsafe","dmb_size_mib":16})");
  EXPECT_EQ(made[6].body,
            R"({"iface_id":"eth0","host_dev_name":"tap0","guest_mac":"02:00:00:00:00:01","dmb_size_mib":8,)"
            R"("rx_rate_limiter":{"bandwidth":{"size":1000000,"refill_time":1000}}})");
  EXPECT_EQ(made[7].body, R"({"debug_mode":true,"direct_mode":false,"hotplug_mode":true,"cpu_overcommit":false,)"
                          R"("cpu_accounting":true})");
  EXPECT_EQ(handle->machine_size, (MachineSize{4, 1024}));
  // The network interface takes a fourth fixed slot: 8 - 4 = 4.
  EXPECT_EQ(handle->free_pcie_slots, 4u);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "console.log"));
}

TEST_F(StartVmTest, AMonitorThatExitsFailsTheWaitAtTheNextPoll) {
  set_env("KELVO_FAKE_VM_MODE", "exit-before-socket");
  // The wait between polls ends as soon as the process does, so a single clock step is enough for
  // the launch to notice.
  const auto handle = launch(launch_config());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "API request failed: glowspindle exited: exit status: 3");
  EXPECT_LE(advances_, 1);  // not after the whole five seconds
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(launch_.child.has_value());  // left for the stop
  EXPECT_FALSE(launch_.launched);
}

TEST_F(StartVmTest, AMonitorWithoutSocketFailsAfterFiftyPollsDespiteAStaleSocketFile) {
  std::filesystem::create_directories(data_dir_ / "overlay-upper" / "run");
  // The upper layer shows through the jail root, so this file lies where the API socket is
  // awaited. A wait that accepted the leftover would pass at once.
  std::ofstream(data_dir_ / "overlay-upper" / "run" / "glowspindle.socket") << "";
  set_env("KELVO_FAKE_VM_MODE", "no-socket");
  // This monitor never makes a socket, so real time is not spent on waiting for one and the clock
  // simply runs through all the polls.
  const auto handle = launch(launch_config(), Await::Nothing);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "API request failed: socket not created");
  EXPECT_EQ(advances_, 50);
}

TEST_F(StartVmTest, AMonitorThatMadeItsSocketPassesTheWaitEvenAfterExiting) {
  set_env("KELVO_FAKE_VM_MODE", "exit-after-socket");
  // Waiting for the exit and not the socket means both have happened by the next poll: the socket
  // file is there and the process is gone. The socket decides, so the launch gets as far as its
  // first configuration call.
  const auto handle = launch(launch_config(), Await::Exit);
  ASSERT_FALSE(handle);
  // The first call finds nobody listening.
  EXPECT_EQ(handle.error().to_string(), "HTTP error: connect to socket: Connection refused (os error 111)");
}

TEST_F(StartVmTest, AnUnpreparedEnclaveDriverStopsTheLaunchBeforeTheJail) {
  const shared_types::HostPaths host(dir_ / "host");
  // The module directory marks the driver as loaded, while the command line below carries no
  // memory reservation. Overcommit is on by default, so the missing CPU pool file plays no part in
  // the error.
  std::filesystem::create_directories(host("/sys/module/kelvo_enclaves"));
  std::filesystem::create_directories(host("/proc"));
  std::ofstream(host("/proc/cmdline")) << "ro quiet\n";
  const auto handle = launch(launch_config());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), VmError::Kind::ResourceExhausted);
  EXPECT_EQ(handle.error().to_string(),
            "kelvo_enclaves.mempool is not set on the kernel cmdline; reboot with e.g. 'kelvo_enclaves.mempool=16G' "
            "in the boot args");
  // Driver preparation comes before the jail is built, so not even the directory may be there.
  EXPECT_FALSE(std::filesystem::exists(jail_root_));
  EXPECT_FALSE(launch_.child.has_value());
}

TEST_F(StartVmTest, ADataDirectoryInsideTheGuestImageDirectoryStopsTheLaunchBeforeMountOrSpawn) {
  auto config = launch_config();
  // The data directory is a child of `base_`, so a kernel placed here makes the overlay's lower
  // layer contain it.
  config.kernel_path = base_ / "vmlinux";
  std::filesystem::create_directories(base_);
  std::ofstream(base_ / "vmlinuz") << "kernel";
  const auto handle = launch(config);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(),
            "API request failed: guest image dir " + base_.string() + " contains the sandbox data dir " +
                data_dir_.string() +
                ": the clavern chroot overlay would shadow its own glowspindle binary. Point kernel_path at a "
                "directory outside /var/lib/kelvo-sandbox");
  // Had the overlay been mounted, the kernel would show through at this path.
  EXPECT_FALSE(std::filesystem::exists(jail_root_ / "vmlinuz"));
  EXPECT_FALSE(launch_.child.has_value());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(StartVmTest, ARejectedConfigurationCallEndsTheLaunchThere) {
  // Only this path gets the reply set below; the calls before it succeed as usual.
  set_env("KELVO_FAKE_VM_REPLY_PATH", "/drives/rootfs");
  set_env("KELVO_FAKE_VM_REPLY_STATUS", "400");
  set_env("KELVO_FAKE_VM_REPLY_BODY", "bad drive");
  const auto handle = launch(launch_config());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "API request failed: PUT /drives/rootfs: 400 Bad Request - bad drive");
  const auto made = calls();
  ASSERT_FALSE(made.empty());
  // The rejected call is itself recorded, so it must be the last entry, with no call after it.
  EXPECT_EQ(made.back().path, "/drives/rootfs");
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "images"));
  EXPECT_TRUE(launch_.child.has_value());
}

TEST_F(StartVmTest, MetricsFailuresOnlyCostTheDeviceThrottlingReport) {
  set_env("KELVO_FAKE_VM_REPLY_PATH", "/metrics");
  set_env("KELVO_FAKE_VM_REPLY_STATUS", "400");
  set_env("KELVO_FAKE_VM_REPLY_BODY", "no metrics");
  auto handle = launch(launch_config());
  ASSERT_TRUE(handle) << handle.error().to_string();
  // A rejected `/metrics` call gives one warning and no error. The start action as the last call
  // shows that the boot went on.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"gs_metrics: device throttling unreported: PUT /metrics: API request "
                                                  "failed: PUT /metrics: 400 Bad Request - no metrics"}));
  EXPECT_EQ(calls().back().path, "/actions");
}

TEST_F(StartVmTest, AFifoPathTakenByADirectoryIsReportedAndTheLaunchGoesOn) {
  // Unlinking a directory on Linux fails with error 21, quoted in the warning below. The entry
  // inside it rules out a plain rmdir as well, so the path stays taken.
  std::filesystem::create_directories(data_dir_ / "overlay-upper" / "gs-metrics.fifo" / "inside");
  const auto handle = launch(launch_config());
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "gs_metrics: device throttling unreported: create FIFO: Is a directory (os error 21)"}));
  std::vector<std::string> paths;
  for (const auto& call : calls()) paths.push_back(call.path);
  // Without a FIFO the monitor is not told of one, but the rest of the sequence runs to the start
  // action.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/metrics"), 0);
  EXPECT_EQ(paths.back(), "/actions");
}

TEST_F(StartVmTest, TheMonitorsMetricsReachTheThrottleRegistry) {
  // The network metrics are an object with named counters, while the drive's are a bare list read
  // by position: 1 counts rate limiter throttling and 2 the I/O engine's.
  set_env("KELVO_FAKE_VM_METRICS", "{\"net_eth0\":{\"tx_rate_limiter_throttled\":7},\"block_rootfs\":[1,2]}\n");
  const auto handle = launch(launch_config());
  ASSERT_TRUE(handle) << handle.error().to_string();
  std::vector<std::string> report;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Metrics can arrive after the launch has returned, so the context is run on in short turns
  // until the registry has something to report.
  while (report.empty() && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(5ms);
    report = registry_->take_report();
  }
  // The drive comes first although the input named the network first, and the counters missing
  // from the input are not listed.
  EXPECT_EQ(report, (std::vector<std::string>{"block_rootfs rate_limiter_throttled=1 io_engine_throttled=2",
                                              "net_eth0 tx_throttled=7"}));
}

}  // namespace
}  // namespace kelvo::shim::vm::launch
