// A shim killed with SIGKILL at any point of StartSandbox, followed by the
// binary's delete action as containerd runs it after a shim dies, leaves
// nothing behind: the real binary sets up a real pod network namespace (TAP,
// tc, iptables, the TAP egress filter), with stand-ins for the VM monitor,
// its jail launcher, the guest agent, systemd and containerd's events.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cri/runtime/v1/api.pb.h"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "fakes/sandbox_controller/shim_actions.hpp"
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"
#include "fakes/systemd/private_bus.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/fifo_reader.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::shim {
namespace {

namespace fs = std::filesystem;
namespace sandbox_api = protocol::sandbox_api;
using namespace std::chrono_literals;
using fakes::sandbox_controller::ShimInvocation;
using platform::testing::run_command;

// Orphans of the killed shim (the VM monitor) come to this process, which reaps them.
const bool isolated = platform::testing::isolate_test_network() && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
// Registered while globals are initialised, before any test runs; GoogleTest owns and deletes the
// object. The test writes or checks fixed paths below these directories, such as
// /run/kelvo-sandbox and /etc/containerd/kelvo-sandbox.toml.
const auto* const kPrivateHost = ::testing::AddGlobalTestEnvironment(
    new platform::testing::PrivateMounts({"/run", "/var/lib", "/etc/containerd", "/tmp"}, "1777"));

constexpr std::string_view kId = "crash-residue-pod";
// The first twelve characters of kId. residue() looks for the directories under
// /var/lib/kelvo-sandbox by this name, but for the one under /run by the full id.
constexpr std::string_view kShortId = "crash-residu";
constexpr auto kTriggerLimit = 30s;

// Which stand-in never answers.
enum class Hang { None, VmMonitorApi, AgentAbsent, SetSandboxPolicy, SetupSandbox, GetBootTimings, Systemd };

// One kill of the shim. An empty line means that the kill waits for StartSandbox to answer instead
// of for a log line.
struct CrashPoint {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // The shim's log line on whose sight it is killed, and how long after.
  std::string line;
  std::chrono::milliseconds after{0};
  Hang hang = Hang::None;
};

// GoogleTest prints the parameter with this; without it a struct like this shows up as raw bytes.
std::ostream& operator<<(std::ostream& out, const CrashPoint& point) { return out << point.name; }

// Empty when it cannot be read: a /proc file of a process that has just ended.
std::string file_text(const fs::path& path) {
  return platform::fs::read_file(path, platform::testing::kFileMaxBytes).value_or("");
}

// The process `pid`'s parent and state, from /proc; nullopt once it is gone.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  const std::string stat = file_text(fmt::format("/proc/{}/stat", pid));
  // The process name may itself hold spaces and parentheses, so the last closing one marks its
  // end: in "42 (a) b) S 7" the text two characters further on is "S 7", state S and parent 7.
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(after_name + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return std::make_pair(parent, state);
}

// A snapshot: a process may end before the caller looks at it, so callers must cope with a pid
// whose /proc files are gone.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The orphans handed to this process: live ones, after reaping the dead.
std::vector<pid_t> adopted_orphans(const std::set<pid_t>& own_children) {
  std::vector<pid_t> alive;
  for (const pid_t pid : all_pids()) {
    const auto info = parent_and_state(pid);
    if (!info || info->first != ::getpid() || own_children.contains(pid)) continue;
    // A zombie has already ended and only waits for its status to be collected, so it is not
    // reported. Waiting for this one pid, not for any child, leaves the statuses of the excluded
    // children to their handles.
    if (info->second == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
    } else {
      alive.push_back(pid);
    }
  }
  return alive;
}

class CrashResidue : public ::testing::TestWithParam<CrashPoint> {
 protected:
  static void SetUpTestSuite() {
    // The fakes' directory goes first, so a command found there wins over the system's of the same
    // name. This runs once for the suite, so the prefix is not added again for each case.
    const std::string path = std::string(build_paths::kFakesPath) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no sandbox is created without the isolated
    // network. TearDown still runs.
    ASSERT_TRUE(isolated);
    const CrashPoint& point = GetParam();
    fs::create_directories(images_);
    std::ofstream(images_ / "vmlinuz") << "kernel";
    std::ofstream(images_ / "rootfs.ext4") << "rootfs";
    fs::create_directories(bundle_);
    std::ofstream("/etc/containerd/kelvo-sandbox.toml")
        << fmt::format("kernel_path = \"{}\"\n", (images_ / "vmlinux").native());

    builder_.veth("eth0", "h-crash0", "02:00:00:00:00:05")
        .address("eth0", "10.77.0.2/24")
        .route({"default", "via", "10.77.0.1"});

    auto bus = fakes::systemd::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    std::vector<std::string> systemd_options;
    if (point.hang == Hang::Systemd) systemd_options = {"--hang", "true"};
    auto systemd = bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, dir_ / "systemd.jsonl", systemd_options);
    ASSERT_TRUE(systemd) << systemd.error().to_string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);

    events_.emplace(start_events());
    agent_.emplace(fakes::guest_agent::testing::AgentProcess::start(io_, dir_ / "agent.sock", agent_script(point.hang),
                                                                    dir_ / "agent.jsonl"));
    const fs::path agent = point.hang == Hang::AgentAbsent ? dir_ / "nobody.sock" : dir_ / "agent.sock";
    ::setenv("KELVO_FAKE_GUEST_AGENT", agent.c_str(), 1);
    ::setenv("KELVO_FAKE_VM_RECORD", (dir_ / "vm.jsonl").c_str(), 1);
    if (point.hang == Hang::VmMonitorApi) ::setenv("KELVO_FAKE_VM_MODE", "hang", 1);
  }

  void TearDown() override {
    // The environment outlives the fixture. A KELVO_FAKE_VM_MODE left at "hang" would carry over
    // into the next case, because SetUp sets it for VmMonitorApi but does not clear it for the
    // others.
    for (const char* name :
         {"KELVO_FAKE_VM_MODE", "KELVO_FAKE_VM_RECORD", "KELVO_FAKE_GUEST_AGENT", "DBUS_SYSTEM_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    // Whatever an assertion left running: the shim, the VM monitor.
    for (const pid_t pid : adopted_orphans(own_children())) ::kill(pid, SIGKILL);
    // The guard matters because kill() with pid -1 signals every process the caller may signal,
    // and -1 is the value before the shim's pid is known and after the test has killed it.
    if (shim_pid_ > 0) ::kill(shim_pid_, SIGKILL);
    // Joined only after the kill, which ends a call still waiting for its answer. Destroying a
    // thread that is still joinable would terminate the whole test program.
    if (start_call_.joinable()) start_call_.join();
    (void)fakes::sandbox_controller::run_delete_action(invocation());
    (void)adopted_orphans(own_children());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string agent_script(Hang hang) {
    switch (hang) {
      case Hang::SetSandboxPolicy:
        return R"({"SetSandboxPolicy": {"do": "hang"}})";
      case Hang::SetupSandbox:
        return R"({"SetupSandbox": {"do": "hang"}})";
      case Hang::GetBootTimings:
        return R"({"GetBootTimings": {"do": "hang"}})";
      default:
        return "";
    }
  }

  // Listens at the containerd address with .ttrpc appended, while invocation() passes the shim the
  // address without the suffix.
  platform::process::Child start_events() {
    return platform::testing::spawn_ready(
        io_, platform::process::Command({build_paths::kFakeEventsExecutable, "--socket", containerd_address() + ".ttrpc",
                                         "--record", (dir_ / "events.jsonl").native()}));
  }

  std::string containerd_address() const { return (dir_ / "containerd.sock").native(); }

  // The start and delete actions both use this, so the delete refers to the same id, namespace and
  // bundle as the shim that was started.
  ShimInvocation invocation() const {
    return ShimInvocation{build_paths::kShimExecutable, "k8s.io", containerd_address(), std::string(kId), bundle_};
  }

  std::set<pid_t> own_children() const {
    std::set<pid_t> pids{events_ ? events_->pid() : -1};
    for (const pid_t pid : all_pids()) {
      const auto info = parent_and_state(pid);
      // The stand-ins this test started itself stay until their handles end them.
      const std::string exe = info && info->first == ::getpid() ? file_text(fmt::format("/proc/{}/cmdline", pid)) : "";
      if (exe.find("fake-guest-agent") != std::string::npos || exe.find("dbus-daemon") != std::string::npos ||
          exe.find("fake-systemd") != std::string::npos) {
        pids.insert(pid);
      }
    }
    return pids;
  }

  ::runtime::v1::PodSandboxConfig pod() const {
    ::runtime::v1::PodSandboxConfig config;
    config.mutable_metadata()->set_name("pod");
    config.mutable_metadata()->set_namespace_("default");
    config.mutable_metadata()->set_uid("uid-crash");
    auto& annotations = *config.mutable_annotations();
    annotations["kelvo-sandbox.io/isolation-mode"] = "isolated";
    if (GetParam().hang == Hang::GetBootTimings) annotations["kelvo-sandbox.io/boot-diagnostics"] = "true";
    config.mutable_linux()->set_cgroup_parent("kubepods-besteffort-poduid_crash.slice");
    // The PortForward case waits for the port-forward proxy's log line, so the pod maps a port:
    // 8080 on the host to 80 in the container.
    auto* port = config.add_port_mappings();
    port->set_protocol(::runtime::v1::TCP);
    port->set_container_port(80);
    port->set_host_port(8080);
    return config;
  }

  // The shim serving at `address`, through one call on a connection of its own.
  template <class Call>
  static auto call_shim(const std::string& address, Call call) {
    // A context and connection per call let the StartSandbox call block on its own thread while
    // the test goes on. A failed connection throws, whereas the call's own error is returned to
    // the caller.
    boost::asio::io_context io;
    auto shim = platform::testing::run(io, fakes::sandbox_controller::connect_shim_sandbox(io.get_executor(), address));
    if (!shim) throw std::runtime_error(shim.error().to_string());
    return platform::testing::run(io, call(*shim), 120s);
  }

  // The shim started, its sandbox created; returns its socket address.
  std::string create_sandbox() {
    auto address = fakes::sandbox_controller::run_start_action(invocation());
    if (!address) throw std::runtime_error(address.error().to_string());
    sandbox_api::CreateSandboxRequest request;
    request.set_sandbox_id(std::string(kId));
    request.set_bundle_path(bundle_.native());
    request.set_netns_path(pod_.path());
    request.mutable_options()->PackFrom(pod());
    const protocol::Context context;
    auto created =
        call_shim(*address, [&](protocol::SandboxClient& shim) { return shim.create_sandbox(context, request); });
    if (!created) throw std::runtime_error(created.error().to_string());
    // Before a VM runs, the sandbox's pid is the shim's own.
    sandbox_api::SandboxStatusRequest status_request;
    status_request.set_sandbox_id(std::string(kId));
    auto status = call_shim(
        *address, [&](protocol::SandboxClient& shim) { return shim.sandbox_status(context, status_request); });
    if (!status) throw std::runtime_error(status.error().to_string());
    // Kept so that the test can kill exactly this process, and TearDown can end it if an assertion
    // stops the test earlier.
    shim_pid_ = static_cast<pid_t>(status->pid());
    return *address;
  }

  // Waits for `line` in the shim's log; false when it does not come.
  bool wait_for_line(const platform::testing::FifoReader& log, const std::string& line) const {
    // Each pass searches the whole log read so far, so a line that arrived before the call counts
    // too. The 1 ms pause limits how late a line is noticed, which matters for cases that kill
    // only a few milliseconds after it.
    const auto deadline = std::chrono::steady_clock::now() + kTriggerLimit;
    while (log.data().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The TAP egress filter programs attached in the pod now, by id.
  std::vector<std::uint32_t> tap_filter_programs() const {
    std::vector<std::uint32_t> ids;
    std::istringstream links(pod_.run({"ip", "-o", "link", "show"}));
    for (std::string line; std::getline(links, line);) {
      const auto start = line.find(": tap-");
      if (start == std::string::npos) continue;
      // Cuts the name out of a line such as "7: tap-x1@if3: <UP>": the match starts at 1, the name
      // at 3 and the "@" is at 9, so the length is 9 - 1 - 2 = 6 and the result is "tap-x1".
      const std::string tap = line.substr(start + 2, line.find_first_of(":@", start + 2) - start - 2);
      std::istringstream filters(pod_.run({"tc", "filter", "show", "dev", tap, "ingress"}));
      for (std::string word; filters >> word;) {
        // The word after "id" is the program's number, so "id 42 tag" adds 42.
        if (word == "id" && filters >> word) ids.push_back(static_cast<std::uint32_t>(std::stoul(word)));
      }
    }
    return ids;
  }

  // What the killed shim and its delete left, one line each.
  std::vector<std::string> residue(ino_t pod_netns) const {
    // Gathers every leftover instead of stopping at the first, so a failure shows them all at
    // once. An empty result means that no check found anything.
    std::vector<std::string> found;
    const std::string links = pod_.run({"ip", "-o", "link", "show"});
    if (links.find(": tap-") != std::string::npos) found.push_back("TAP link in the pod: " + links);
    const std::string qdiscs = pod_.run({"tc", "qdisc", "show"});
    if (qdiscs.find("ingress") != std::string::npos) found.push_back("ingress qdisc in the pod: " + qdiscs);
    const std::string tag = fmt::format("kelvo-sandbox:{}", kId);
    for (const char* tool : {"iptables", "ip6tables"}) {
      // The tag holds the sandbox id, so rules of others do not count. With -w 5 the tool waits up
      // to five seconds for the xtables lock instead of failing at once when another process holds
      // it.
      const std::string rules = run_command({tool, "-w", "5", "-t", "mangle", "-S", "PREROUTING"});
      if (rules.find(tag) != std::string::npos) found.push_back(std::string(tool) + " rule: " + rules);
    }
    const std::string mounts = file_text("/proc/self/mountinfo");
    // The leading space ties the match to the start of a field, and the final slash leaves out a
    // mount on the data directory itself.
    if (mounts.find(" /var/lib/kelvo-sandbox/") != std::string::npos) found.push_back("mount under the data directory");
    // Loop devices belong to the whole machine, not to a mount namespace, so only those backed by
    // a file under the data directory count.
    const std::string loops = run_command({"losetup", "-l", "-n", "-O", "BACK-FILE"});
    if (loops.find("/var/lib/kelvo-sandbox/") != std::string::npos) found.push_back("loop device: " + loops);
    for (const pid_t pid : adopted_orphans(own_children())) {
      found.push_back(fmt::format("process {}: {}", pid, file_text(fmt::format("/proc/{}/cmdline", pid))));
    }
    for (const fs::path& path :
         {fs::path("/run/kelvo-sandbox") / kId, fs::path("/var/lib/kelvo-sandbox/glowspindle") / kShortId,
          fs::path("/var/lib/kelvo-sandbox") / kShortId}) {
      if (fs::exists(path)) found.push_back("directory " + path.native());
    }
    // With an error code, a missing directory yields an empty range instead of an exception: no
    // lock directory means no lock left.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/var/lib/kelvo-sandbox/uid-locks", ec)) {
      found.push_back("uid lock " + entry.path().native());
    }
    // The link /proc/<pid>/ns/net reads like "net:[4026532001]", and equal inodes mean the same
    // namespace. This also finds processes that are not children of the test. For one that has
    // just ended the link cannot be read, and the empty path matches nothing.
    const std::string netns = fmt::format("net:[{}]", pod_netns);
    for (const pid_t pid : all_pids()) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec).native() == netns) {
        found.push_back(fmt::format("process {} in the pod's network namespace", pid));
      }
    }
    return found;
  }

  // Members are initialised in this order and destroyed in reverse: images_ and bundle_ are built
  // from dir_, builder_ from pod_, and io_ must outlive the processes started on it.
  fs::path dir_ = [] {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/kcrash-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  fs::path images_ = dir_ / "images";
  fs::path bundle_ = dir_ / "bundle";
  boost::asio::io_context io_;
  platform::testing::PodNetns pod_;
  platform::testing::PodNetworkBuilder builder_{pod_};
  std::unique_ptr<fakes::systemd::PrivateBus> bus_;
  std::optional<platform::process::Child> events_;
  std::optional<fakes::guest_agent::testing::AgentProcess> agent_;
  pid_t shim_pid_ = -1;
  std::thread start_call_;
};

TEST_P(CrashResidue, DeleteAfterAKillLeavesNothing) {
  const CrashPoint& point = GetParam();
  // Set up before the shim starts, so that its log has a reader from the first line on.
  platform::testing::FifoReader log(bundle_ / "log");
  const std::string address = create_sandbox();

  // Its answer does not matter; it ends when the shim does.
  start_call_ = std::thread([address] {
    sandbox_api::StartSandboxRequest request;
    request.set_sandbox_id(std::string(kId));
    const protocol::Context context;
    try {
      (void)call_shim(address, [&](protocol::SandboxClient& shim) { return shim.start_sandbox(context, request); });
    } catch (const std::exception& e) {
      // An exception that left the thread's function would terminate the program, so a failed
      // connection is recorded as a test failure instead.
      ADD_FAILURE() << "StartSandbox call: " << e.what();
    }
  });
  if (point.line.empty()) {
    // Once StartSandbox has answered, the kill hits a shim that is no longer in the middle of the
    // call.
    start_call_.join();
  } else {
    ASSERT_TRUE(wait_for_line(log, point.line)) << log.data();
    std::this_thread::sleep_for(point.after);
  }
  // SIGKILL cannot be caught, so the shim gets no chance to clean up and everything is left to the
  // delete action.
  ASSERT_EQ(::kill(shim_pid_, SIGKILL), 0);
  // Keeps TearDown from signalling a pid that may belong to another process by then.
  shim_pid_ = -1;
  if (start_call_.joinable()) start_call_.join();
  // Read between the kill and the delete: the dead shim can attach nothing more, and the TAP link
  // that leads to the programs has not yet been deleted. A kill before the filter is attached
  // gives an empty list.
  const auto programs = tap_filter_programs();

  auto deleted = fakes::sandbox_controller::run_delete_action(invocation());
  ASSERT_TRUE(deleted) << deleted.error().to_string();

  const ino_t pod_netns = pod_.inode();
  EXPECT_EQ(residue(pod_netns), std::vector<std::string>{}) << log.data();
  EXPECT_FALSE(fs::exists(fs::symlink_status(address.substr(std::string_view("unix://").size())))) << address;
  for (const auto id : programs) EXPECT_TRUE(platform::testing::bpf_program_freed(id)) << "TAP filter program " << id;
}

// The first twelve cases follow the progress of StartSandbox. In the hanging ones the line is the
// last one awaited before the step that never answers, and the 300 ms let the shim get stuck in
// that step before the kill.
std::vector<CrashPoint> crash_points() {
  std::vector<CrashPoint> points = {
      {"StartRequest", "StartSandbox: id="},
      {"NetworkSetUp", "StartSandbox: setting up network"},
      {"NetworkReady", "StartSandbox: network setup complete"},
      {"JailOverlay", "overlay mount:"},
      {"MonitorLaunch", "Starting glowspindle with socket"},
      {"VmStarted", "VM started:"},
      {"VmmScope", "VMM scope: created"},
      {"AgentConnected", "Connected to agent over vsock"},
      {"PolicySet", "StartSandbox: sandbox policy set"},
      {"GuestConfigured", "Guest sandbox configured"},
      {"PortForward", "Port-forward proxy started"},
      {"Running", ""},
      {"HangingMonitorApi", "Starting glowspindle with socket", 300ms, Hang::VmMonitorApi},
      {"VsockWithoutAgent", "VMM scope: created", 300ms, Hang::AgentAbsent},
      {"HangingSetSandboxPolicy", "Connected to agent over vsock", 300ms, Hang::SetSandboxPolicy},
      {"HangingSetupSandbox", "StartSandbox: sandbox policy set", 300ms, Hang::SetupSandbox},
      {"HangingGetBootTimings", "Guest sandbox configured", 300ms, Hang::GetBootTimings},
      {"HangingSystemd", "VM started:", 300ms, Hang::Systemd},
  };
  // No line in the list above falls between the start and the end of the network setup, so short
  // delays spread kills across it. How far the setup has got after, say, 6 ms depends on the
  // machine.
  for (const int ms : {1, 3, 6, 10, 20}) {
    points.push_back({fmt::format("InsideNetworkSetUpAfter{}ms", ms), "StartSandbox: setting up network",
                      std::chrono::milliseconds(ms)});
  }
  return points;
}

// With the empty prefix a case is named like CrashResidue.DeleteAfterAKillLeavesNothing/VmStarted,
// which is the form a test filter needs.
INSTANTIATE_TEST_SUITE_P(, CrashResidue, ::testing::ValuesIn(crash_points()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::shim
