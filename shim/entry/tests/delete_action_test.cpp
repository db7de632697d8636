#include "shim/entry/delete_action.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/entry/delete_reply.hpp"
#include "shim/entry/signal_orphaned_vm.hpp"
#include "shim/entry/tests/recording_network_cleanup.hpp"
#include "shim/state/vm_pid.hpp"

namespace kelvo::shim::entry {
namespace {

namespace fs = std::filesystem;
using platform::fs::UniqueFd;

constexpr std::string_view kId = "0123456789abcdef0123";

// A host under a temporary directory: the runtime state, the data base
// directory and the configuration naming it, an empty mount table.
class DeleteActionTest : public ::testing::Test {
 protected:
  DeleteActionTest() {
    write(root_ / "proc/self/mountinfo", "");
    write(root_ / "etc/containerd/kelvo-sandbox.toml", fmt::format("data_base_dir = \"{}\"\n", data_dir().native()));
    fs::create_directories(state_dir());
  }

  fs::path state_dir() const { return root_ / "run/kelvo-sandbox" / kId; }
  fs::path data_dir() const { return root_ / "data"; }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::fs::write_file(path, text));
  }

  void record_vm_text(std::string_view text) { write(state_dir() / state::kVmPidFile, text); }
  void record_vm(const state::PersistedVmPid& record) { record_vm_text(state::format_persisted_vm_pid(record)); }
  void record_network(std::string_view text) { write(state_dir() / "metadata", text); }

  // Runs the action as containerd would with `-id id delete`.
  int run_delete(std::string id = std::string(kId)) {
    const UniqueFd out(::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const UniqueFd err(::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    DeleteInputs inputs(std::move(id), network_, pool_);
    inputs.paths = tree_.paths();
    inputs.bundle = bundle();
    inputs.clock = &clock_;
    inputs.read_record = [this](const fs::path& path, std::size_t max_bytes) -> platform::Result<std::string> {
      if (const auto failing = failing_reads_.find(path.filename()); failing != failing_reads_.end()) {
        return std::unexpected(platform::Error::os(failing->second));
      }
      return platform::fs::read_file(path, max_bytes);
    };
    inputs.out_fd = out.get();
    inputs.err_fd = err.get();
    return platform::testing::run(io_, run_delete_action(std::move(inputs)));
  }

  fs::path bundle() const { return root_ / "bundle"; }

  std::string output(std::string_view name) const {
    return platform::fs::read_file(root_ / name, platform::testing::kFileMaxBytes).value_or("");
  }
  std::string reply() const { return delete_reply(clock_.system_now()); }

  platform::testing::HostTree tree_;
  const fs::path& root_ = tree_.paths().root();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  platform::async::ManualClock clock_;
  RecordingNetworkCleanup network_;
  // Records whose reads fail, by file name, with their errno.
  std::map<std::string, int> failing_reads_;
};

TEST_F(DeleteActionTest, InvalidSandboxIdExitsOneWithoutReply) {
  for (const std::string id : {"", "0123456789a", "0123456789ab/../x", "0123456789ab\xc3\xa9"}) {
    fs::remove(root_ / "stderr");
    EXPECT_EQ(run_delete(id), 1) << id;
    const auto invalid = shared_types::SandboxId::parse(id);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(output("stderr"), "delete: invalid sandbox id: " + invalid.error().to_string() + "\n");
  }
  EXPECT_EQ(output("stdout"), "");
  EXPECT_TRUE(network_.cleanups.empty());
  EXPECT_TRUE(network_.removals.empty());
}

TEST_F(DeleteActionTest, KillsTheOrphanedVmMonitorAndRepliesOnce) {
  auto monitor = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(monitor) << monitor.error().to_string();
  auto record = state::persisted_vm_pid_of(static_cast<std::uint32_t>(monitor->pid()));
  ASSERT_TRUE(record && *record);
  record_vm(**record);

  EXPECT_EQ(run_delete(), 0);

  EXPECT_EQ(output("stdout"), reply());
  EXPECT_EQ(output("stderr"),
            fmt::format("delete: signalling orphaned VM PID {} for sandbox {}\n", monitor->pid(), kId));
  auto status = platform::testing::run(io_, monitor->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(fs::exists(state_dir()));
}

// A monitor launched just before its shim died has no pid record; its
// working directory in the jail gives it away, and nothing else is touched.
TEST_F(DeleteActionTest, KillsAJailedProcessThatHasNoPidRecord) {
  const fs::path jail = data_dir() / "glowspindle" / std::string(kId.substr(0, 12));
  struct Case {
    fs::path cwd;
    bool killed;
  };
  const Case cases[] = {{jail / "root", true},
                        {jail / "root/run", true},
                        {jail, true},
                        {fs::path(jail.native() + "-other"), false},
                        {data_dir(), false}};
  std::vector<platform::process::Child> children;
  for (const auto& c : cases) {
    fs::create_directories(c.cwd);
    platform::process::Command command({"sleep", "600"});
    command.cwd = c.cwd;
    auto child = platform::process::spawn(io_.get_executor(), command);
    ASSERT_TRUE(child) << child.error().to_string();
    children.push_back(std::move(*child));
  }

  signal_jailed_processes("/proc", jail, *shared_types::SandboxId::parse(std::string(kId)), Diagnostics(-1));

  for (std::size_t i = 0; i < children.size(); ++i) {
    if (cases[i].killed) {
      auto status = platform::testing::run(io_, children[i].wait());
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal(), SIGKILL) << cases[i].cwd;
    } else {
      auto status = children[i].try_wait();
      ASSERT_TRUE(status);
      EXPECT_FALSE(status->has_value()) << cases[i].cwd << " was signalled";
    }
  }
}

TEST_F(DeleteActionTest, LeavesAProcessThatReusedTheRecordedPidAlone) {
  auto stranger = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(stranger) << stranger.error().to_string();
  auto record = state::persisted_vm_pid_of(static_cast<std::uint32_t>(stranger->pid()));
  ASSERT_TRUE(record && *record);
  // The recorded VM monitor was another process that had this pid before.
  record_vm({(*record)->pid, (*record)->inode_id + 1});

  EXPECT_EQ(run_delete(), 0);

  auto status = stranger->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the process that reused the pid was signalled";
  EXPECT_EQ(output("stderr"), "");
  EXPECT_EQ(output("stdout"), reply());
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(DeleteActionTest, NothingLeftToCleanIsQuiet) {
  auto ended = platform::process::spawn(io_.get_executor(), platform::process::Command({"true"}));
  ASSERT_TRUE(ended);
  auto record = state::persisted_vm_pid_of(static_cast<std::uint32_t>(ended->pid()));
  ASSERT_TRUE(record && *record);
  ASSERT_TRUE(platform::testing::run(io_, ended->wait()));

  const std::vector<std::pair<std::string_view, std::function<void()>>> cases{
      {"no state directory", [&] { fs::remove_all(state_dir()); }},
      {"empty state directory", [&] { fs::create_directories(state_dir()); }},
      {"VM monitor gone", [&] { record_vm(**record); }},
  };
  for (const auto& [name, prepare] : cases) {
    fs::remove(root_ / "stdout");
    prepare();
    EXPECT_EQ(run_delete(), 0) << name;
    EXPECT_EQ(output("stderr"), "") << name;
    EXPECT_EQ(output("stdout"), reply()) << name;
    EXPECT_FALSE(fs::exists(state_dir())) << name;
  }
  EXPECT_TRUE(network_.cleanups.empty());
}

TEST_F(DeleteActionTest, RemovesTheAddressStartLeftInTheBundleAndNothingElseThere) {
  write(bundle() / "address", "unix:///run/containerd/s/0123abcd");
  write(bundle() / "config.json", "{}");
  EXPECT_EQ(run_delete(), 0);
  EXPECT_EQ(output("stderr"), "");
  EXPECT_FALSE(fs::exists(bundle() / "address"));
  EXPECT_TRUE(fs::exists(bundle() / "config.json"));
}

// A Unix socket bound at `path`, listening when `listening`; closing the
// descriptor leaves the file of a socket nobody serves.
UniqueFd bound_socket(const fs::path& path, bool listening) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  return fd;
}

TEST_F(DeleteActionTest, RemovesTheDeadShimsSocketOnly) {
  const fs::path sockets = root_ / "s";
  const fs::path target = sockets / "target";
  struct Case {
    std::string_view name;
    std::function<UniqueFd(const fs::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"dead socket", [](const fs::path& path) { return bound_socket(path, false); }, true},
      {"live socket", [](const fs::path& path) { return bound_socket(path, true); }, false},
      {"regular file",
       [](const fs::path& path) {
         write(path, "");
         return UniqueFd();
       },
       false},
      {"link to a dead socket",
       [&](const fs::path& path) {
         auto fd = bound_socket(target, false);
         fs::create_symlink(target, path);
         return UniqueFd();
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(sockets);
    fs::create_directories(sockets);
    fs::remove(root_ / "stderr");
    const fs::path path = sockets / "0123abcd";
    const auto held = c.make(path);
    write(state_dir() / "address", "unix://" + path.native());

    EXPECT_EQ(run_delete(), 0) << c.name;

    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.name;
    EXPECT_EQ(output("stderr"), c.removed ? "delete: removed the dead shim's socket " + path.native() + "\n" : "")
        << c.name;
    EXPECT_FALSE(fs::exists(state_dir())) << c.name;
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(target)));
}

TEST_F(DeleteActionTest, SweepsTheUidLockOfTheDeadShimAndKeepsALiveOne) {
  write(root_ / "var/lib/kelvo-sandbox/uid-locks/10001", "0123456789ab");
  write(root_ / "var/lib/kelvo-sandbox/uid-locks/10002", "fedcba987654");
  const UniqueFd held(::open((root_ / "var/lib/kelvo-sandbox/uid-locks/10002").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(run_delete(), 0);

  EXPECT_FALSE(fs::exists(root_ / "var/lib/kelvo-sandbox/uid-locks/10001"));
  EXPECT_TRUE(fs::exists(root_ / "var/lib/kelvo-sandbox/uid-locks/10002"));
}

TEST_F(DeleteActionTest, TearsDownTheRecordedNetwork) {
  const auto netns = (root_ / "netns").native();
  write(netns, "");
  record_network(fmt::format(
      "netns=/old\r\nnetns={}\r\ntap=tap0\r\nhostveth=veth1\r\nhostveth=veth2\r\nconntrack_limit=\r\n", netns));
  network_.counts["veth1"] = network::RemovalCounts{2, 0, 0, 1, 0};

  EXPECT_EQ(run_delete(), 0);

  const std::string tag = fmt::format("kelvo-sandbox:{}", kId);
  EXPECT_EQ(network_.cleanups, (std::vector<RecordingNetworkCleanup::Cleanup>{
                                  {"tap0", netns, network::PodInterface::Delete}}));
  EXPECT_EQ(network_.removals,
            (std::vector<RecordingNetworkCleanup::Removal>{{"veth1", tag, true}, {"veth2", tag, true}}));
  EXPECT_EQ(output("stderr"),
            fmt::format("delete: cleaned up TAP tap0 in netns {}\n"
                        "delete: conntrack limit on host veth veth1 for {}: removed=2 failed=0 unreadable_families=0 "
                        "left_to_other_sandbox=1 left_untagged=0\n"
                        "delete: no conntrack-limit rule owned by {} on host veth veth2\n",
                        netns, kId, kId));
  EXPECT_EQ(output("stdout"), reply());
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(DeleteActionTest, RecordWithoutTapSkipsTheNamespaceButNotTheVeths) {
  record_network("netns=/run/netns/pod\nhostveth=veth1");

  EXPECT_EQ(run_delete(), 0);

  EXPECT_TRUE(network_.cleanups.empty());
  EXPECT_EQ(network_.removals,
            (std::vector<RecordingNetworkCleanup::Removal>{{"veth1", fmt::format("kelvo-sandbox:{}", kId), false}}));
  EXPECT_EQ(output("stderr"), fmt::format("delete: no conntrack-limit rule owned by {} on host veth veth1\n", kId));
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(DeleteActionTest, KeepsTheStateARetryNeedsWhenAStepFails) {
  std::promise<pid_t> tid;
  std::promise<void> release;
  std::thread other([&tid, done = release.get_future()] {
    tid.set_value(::gettid());
    done.wait();
  });
  const pid_t other_tid = tid.get_future().get();
  const auto netns = (root_ / "netns").native();
  write(netns, "");
  const auto keeping = [&](std::string_view why) {
    return fmt::format("delete: keeping state dir {} for a retry: {}\n", state_dir().native(), why);
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected_stderr;
  };
  std::vector<Case> cases{
      {"network cleanup failed",
       [&] {
         record_network(fmt::format("netns={}\ntap=tap0", netns));
         network_.cleanup_outcome = std::unexpected(platform::Error("enter netns", platform::Error("denied")));
       },
       "delete: warning: network cleanup failed: enter netns: denied\n" + keeping("the network cleanup failed")},
      {"rule removal failed",
       [&] {
         record_network("hostveth=veth1");
         network_.counts["veth1"] = network::RemovalCounts{1, 1, 0, 0, 0};
       },
       fmt::format("delete: conntrack limit on host veth veth1 for {}: removed=1 failed=1 unreadable_families=0 "
                   "left_to_other_sandbox=0 left_untagged=0\n",
                   kId) +
           keeping("connection-limit rules on host veth veth1 remain")},
      {"rules unreadable",
       [&] {
         record_network("hostveth=veth1");
         network_.counts["veth1"] = network::RemovalCounts{0, 0, 2, 0, 0};
       },
       fmt::format("delete: conntrack limit on host veth veth1 for {}: removed=0 failed=0 unreadable_families=2 "
                   "left_to_other_sandbox=0 left_untagged=0\n",
                   kId) +
           keeping("connection-limit rules on host veth veth1 remain")},
      // pidfd_open refuses a thread that leads no process (EINVAL or ENOENT, by kernel).
      {"VM signal failed", [&] { record_vm({static_cast<std::uint32_t>(other_tid), 1}); },
       fmt::format("delete: orphaned VM signal for {} failed: open pidfd: ", kId)},
  };
  // Reads that a retry may get through, of either record; before the last
  // row, whose output is checked after the loop.
  for (const int error : {EMFILE, ENFILE, ENOMEM, EINTR}) {
    const auto text = platform::Error::os(error).to_string();
    cases.insert(cases.end() - 1,
                 {{"network record read failed: " + text,
                   [&, error] {
                     record_network("hostveth=veth1");
                     failing_reads_["metadata"] = error;
                   },
                   "delete: warning: the network state record is unreadable: " + text + "\n" +
                       keeping("the network state record could not be read")},
                  {"VM record read failed: " + text,
                   [&, error] {
                     record_vm({1, 1});
                     failing_reads_["vm.pid"] = error;
                   },
                   fmt::format("delete: orphaned VM signal for {} failed: read vm.pid state file: {}\n", kId, text) +
                       keeping("the orphaned VM signal failed")}});
  }
  for (const auto& [name, prepare, expected_stderr] : cases) {
    fs::remove_all(state_dir());
    fs::remove(root_ / "stderr");
    fs::remove(root_ / "stdout");
    network_ = RecordingNetworkCleanup{};
    failing_reads_.clear();
    prepare();
    EXPECT_EQ(run_delete(), 0) << name;
    EXPECT_TRUE(output("stderr").starts_with(expected_stderr)) << name << ": " << output("stderr");
    EXPECT_TRUE(fs::exists(state_dir())) << name;
    EXPECT_EQ(output("stdout"), reply()) << name;
  }
  EXPECT_TRUE(output("stderr").ends_with(keeping("the orphaned VM signal failed")));
  release.set_value();
  other.join();
}

TEST_F(DeleteActionTest, RemovesTheStateWhenARecordCanNeverServeARetry) {
  struct Case {
    std::string_view name;
    std::function<void()> prepare;
    std::string expected_stderr;
  };
  const std::vector<Case> cases{
      {"network record not UTF-8 text", [&] { record_network("netns=/run/netns/\xff\ntap=tap0"); },
       "delete: warning: the network state record is not UTF-8 text\n"},
      {"network record unreadable", [&] { fs::create_directories(state_dir() / "metadata"); },
       "delete: warning: the network state record is unreadable: "},
      {"VM record unparsable", [&] { record_vm_text(R"({"pid":1,"inode_id":2} trailing)"); },
       fmt::format("delete: orphaned VM signal for {} failed: parse PersistedVmPid: ", kId)},
      {"VM record unreadable", [&] { fs::create_directories(state_dir() / "vm.pid"); },
       fmt::format("delete: orphaned VM signal for {} failed: read vm.pid state file: ", kId)},
      {"VM record names pid 0", [&] { record_vm({0, 1}); },
       fmt::format("delete: orphaned VM signal for {} failed: open pidfd: invalid pid 0\n", kId)},
      {"VM record names a pid beyond pid_t", [&] { record_vm({4294967295, 1}); },
       fmt::format("delete: orphaned VM signal for {} failed: open pidfd: invalid pid 4294967295\n", kId)},
      // The kernel keeps pids below 4194304: no process has it.
      {"VM record names a pid above the kernel's maximum", [&] { record_vm({4194304, 1}); }, ""},
      {"VM record names a negative pid", [&] { record_vm_text(R"({"pid":-1,"inode_id":2})"); },
       fmt::format("delete: orphaned VM signal for {} failed: parse PersistedVmPid: ", kId)},
      {"VM record names a pid that overflows", [&] { record_vm_text(R"({"pid":4294967296,"inode_id":2})"); },
       fmt::format("delete: orphaned VM signal for {} failed: parse PersistedVmPid: ", kId)},
  };
  for (const auto& [name, prepare, expected_stderr] : cases) {
    fs::remove_all(state_dir());
    fs::create_directories(state_dir());
    fs::remove(root_ / "stderr");
    fs::remove(root_ / "stdout");
    network_ = RecordingNetworkCleanup{};
    prepare();
    EXPECT_EQ(run_delete(), 0) << name;
    EXPECT_TRUE(output("stderr").starts_with(expected_stderr)) << name << ": " << output("stderr");
    EXPECT_EQ(output("stderr").find("keeping state dir"), std::string::npos) << name << ": " << output("stderr");
    EXPECT_FALSE(fs::exists(state_dir())) << name;
    EXPECT_TRUE(network_.cleanups.empty()) << name;
    EXPECT_EQ(output("stdout"), reply()) << name;
  }
}

TEST_F(DeleteActionTest, RetryFinishesWhatTheFirstRunCouldNot) {
  const auto netns = (root_ / "netns").native();
  write(netns, "");
  record_network(fmt::format("netns={}\ntap=tap0", netns));
  network_.cleanup_outcome = std::unexpected(platform::Error("rtnetlink: busy"));
  EXPECT_EQ(run_delete(), 0);
  ASSERT_TRUE(fs::exists(state_dir() / "metadata"));

  network_.cleanup_outcome = {};
  EXPECT_EQ(run_delete(), 0);

  EXPECT_EQ(network_.cleanups.size(), 2u);
  EXPECT_TRUE(output("stderr").ends_with(fmt::format("delete: cleaned up TAP tap0 in netns {}\n", netns)));
  EXPECT_EQ(output("stdout"), reply() + reply());
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(DeleteActionTest, NamespaceThatIsGoneLeavesNothingToRetry) {
  record_network("netns=/nonexistent/netns/pod\ntap=tap0");
  network_.cleanup_outcome = std::unexpected(platform::Error("open /nonexistent/netns/pod: No such file or directory"));

  EXPECT_EQ(run_delete(), 0);

  EXPECT_EQ(output("stderr"),
            "delete: warning: network cleanup failed: open /nonexistent/netns/pod: No such file or directory\n");
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(DeleteActionTest, RemovesTheJailAndTheDataDirectory) {
  const auto jail_dir = data_dir() / "glowspindle" / std::string_view(kId).substr(0, 12);
  const auto sandbox_data_dir = data_dir() / std::string_view(kId).substr(0, 12);
  write(jail_dir / "root/run/vm.log", "x");
  write(sandbox_data_dir / "images/rootfs.img", "x");

  EXPECT_EQ(run_delete(), 0);

  EXPECT_FALSE(fs::exists(jail_dir));
  EXPECT_FALSE(fs::exists(sandbox_data_dir));
  EXPECT_EQ(output("stderr"), "");
}

TEST_F(DeleteActionTest, JailCleanupFailureIsReportedAndTheReplyStillWritten) {
  // A data base directory that is a file: nothing under it can be removed.
  fs::remove_all(data_dir());
  write(data_dir(), "");

  EXPECT_EQ(run_delete(), 0);

  EXPECT_TRUE(output("stderr").starts_with(fmt::format("delete: cleanup_jail failed for {}: ", kId)))
      << output("stderr");
  EXPECT_EQ(output("stdout"), reply());
  EXPECT_FALSE(fs::exists(state_dir()));
}

}  // namespace
}  // namespace kelvo::shim::entry
