/*
 * Runs a throwaway containerd out of a fresh directory under /tmp. start() checks the machine,
 * then makes the directory, cgroups, configuration and process in that order, and returns once
 * both sockets answer; the destructor takes them down again, processes first and the directory
 * last. Socket, log, configuration and namespace paths derive from dir_, so the configuration
 * file, the probes, ctr and the search for shims agree. restart() replaces the process alone. The
 * mode decides which CRI tables are written and which wrappers launch containerd.
 */
#include "platform/testing/containerd_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "build_paths.hpp"
#include "mount_table/escapes.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/child_watch.hpp"
#include "platform/testing/own_cgroups.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = 20s;
// Applies to containerd and then to each shim in turn: with three shims that all ignore SIGTERM
// too, teardown can wait 4 x 10 s = 40 s.
constexpr auto kStopLimit = 10s;
constexpr auto kPollInterval = 20ms;
constexpr auto kCtrLimit = 60s;
// The stream processor of encrypted layers: never made.
constexpr const char* kNoDecoder = "no-ctd-decoder";
constexpr const char* kPeersDir = "/var/cache/kelvo-peers";
// Debian's CNI plugins (containernetworking-plugins).
constexpr const char* kCniPluginsDir = "/usr/lib/cni";
constexpr const char* kCniPlugins[] = {"ptp", "host-local", "loopback"};
// The pods' network: a veth pair per pod, addresses from a range of its own.
constexpr std::string_view kCniConfig = R"({{"cniVersion": "1.0.0", "name": "kelvo-pods", "plugins": [
  {{"type": "ptp", "ipMasq": false,
    "ipam": {{"type": "host-local", "dataDir": "{ipam}", "ranges": [[{{"subnet": "10.88.0.0/24"}}]],
              "routes": [{{"dst": "0.0.0.0/0"}}]}}}}]}}
)";

// Plugins that want kernel features or services this machine may lack, or
// that only slow start-up; content, images, leases, snapshots (overlayfs,
// native), events and tasks stay.
constexpr std::string_view kCriPlugin = "io.containerd.grpc.v1.cri";
constexpr const char* kDisabledPlugins[] = {
    kCriPlugin.data(),                           "io.containerd.snapshotter.v1.btrfs",
    "io.containerd.snapshotter.v1.zfs",  "io.containerd.snapshotter.v1.devmapper",
    "io.containerd.snapshotter.v1.aufs", "io.containerd.tracing.processor.v1.otlp",
    "io.containerd.internal.v1.tracing",
};

// Whether something listens on the unix socket at `path`.
bool accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  platform::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A socket file left by a killed containerd refuses the connection, so a stale file does not
  // count as serving.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Detaches every mount at or below `dir`, deepest first, so that removing the
// tree cannot reach into a file system a test left mounted there. False if
// one stays.
bool unmount_below(const fs::path& dir) {
  const std::string root = dir.string();
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::istringstream fields(line);
    std::string skip;
    std::string point;
    fields >> skip >> skip >> skip >> skip >> point;
    // mountinfo writes a space in a path as \040, so the field must be decoded before it is
    // compared or unmounted.
    point = mount_table::decode_mountinfo_escapes(point);
    // The added slash keeps siblings out: for /tmp/kctd-a, /tmp/kctd-a/root matches but
    // /tmp/kctd-ab does not. Mounts stacked on one point are listed once each, so each gets its
    // own umount2 call.
    if (point == root || point.starts_with(root + "/")) mounts.push_back(std::move(point));
  }
  // A path below another is longer than it, so ordering by length alone puts nested mounts ahead
  // of those that hold them.
  std::ranges::sort(mounts, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool all_gone = true;
  for (const auto& point : mounts) {
    // EINVAL (not a mount point any more) and ENOENT (path gone) are taken as nothing left to
    // detach. Other errors are reported and the loop goes on, so one stuck mount does not keep the
    // rest.
    if (::umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
      std::fprintf(stderr, "PrivateContainerd: umount %s: %s\n", point.c_str(), std::strerror(errno));
      all_gone = false;
    }
  }
  return all_gone;
}

// A /proc file's bytes; empty once the process has gone.
std::string proc_file(const std::string& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[4096];
  // Read until 0 rather than by size, since /proc files report a size of 0. A read error also ends
  // the loop, keeping what arrived so far.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

bool PrivateContainerd::installed() { return ::access(kContainerdBinary, X_OK) == 0; }

std::optional<PrivateContainerd::Binaries> PrivateContainerd::containerd_1_7() {
  // An empty variable counts as unset. With KELVO_PEERS_DIR=/opt/peers the first binary is
  // /opt/peers/containerd-1.7.13/bin/containerd, with ctr beside it; both must be executable, or
  // the result is empty.
  const char* root = std::getenv("KELVO_PEERS_DIR");
  const fs::path bin = fs::path(root != nullptr && *root != '\0' ? root : kPeersDir) / "containerd-1.7.13" / "bin";
  Binaries binaries{(bin / "containerd").string(), (bin / "ctr").string()};
  if (::access(binaries.containerd.c_str(), X_OK) != 0 || ::access(binaries.ctr.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return binaries;
}

Result<std::unique_ptr<PrivateContainerd>> PrivateContainerd::start(Binaries binaries, Mode mode,
                                                                    std::string metadata_endpoint) {
  if (::access(binaries.containerd.c_str(), X_OK) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return std::unexpected(
        Error::from_errno(fmt::format("containerd is not installed: {}", binaries.containerd), err));
  }
  if (::geteuid() != 0) {
    return std::unexpected(Error(fmt::format("containerd needs root, this process runs as uid {}", ::geteuid())));
  }
  if (mode == Mode::Cri && !in_private_mounts()) {
    return std::unexpected(
        Error("containerd's runc shims need a private mount namespace with a fresh /run (PrivateHostState) first"));
  }
  // Short and fixed under /tmp: unix socket paths are limited to 108 bytes.
  char tmpl[] = "/tmp/kctd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(Error::from_errno("mkdtemp /tmp/kctd-XXXXXX", errno));
  // From here on the destructor cleans up whatever a failing step leaves.
  std::unique_ptr<PrivateContainerd> self(new PrivateContainerd(tmpl, std::move(binaries), mode, std::move(metadata_endpoint)));
  // The order matters: the launcher is given a cgroup that must exist, containerd reads its
  // configuration as it starts, and the wait needs a child to watch. An early return destroys
  // self, which undoes the steps done so far.
  if (auto made = self->make_cgroups(); !made) return std::unexpected(std::move(made.error()));
  if (auto written = self->write_config(); !written) return std::unexpected(std::move(written.error()));
  if (auto spawned = self->spawn_containerd(false); !spawned) return std::unexpected(std::move(spawned.error()));
  if (auto serving = self->wait_until_serving(); !serving) return std::unexpected(std::move(serving.error()));
  return self;
}

// containerd goes before the shims so that it cannot start another while they are being stopped.
// Cgroups and mounts follow after the processes that use them. This also runs when start() fails
// halfway, with child_ and cgroups_ possibly still empty.
PrivateContainerd::~PrivateContainerd() {
  stop();
  stop_shims();
  remove_cgroups();
  if (!unmount_below(dir_)) {
    std::fprintf(stderr, "PrivateContainerd: leaving %s in place, something is still mounted below it\n", dir_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) std::fprintf(stderr, "PrivateContainerd: remove %s: %s\n", dir_.c_str(), ec.message().c_str());
}

Result<void> PrivateContainerd::make_cgroups() {
  if (mode_ != Mode::Cri) return {};
  // spawn_containerd() passes this same directory name to the launcher, so the two must stay
  // equal.
  auto made = make_own_child_cgroups(dir_.filename());
  if (!made) return std::unexpected(std::move(made.error()).with_context("make containerd's cgroups"));
  cgroups_ = std::move(*made);
  return {};
}

void PrivateContainerd::remove_cgroups() const {
  for (const auto& cgroup : cgroups_) {
    if (auto removed = remove_cgroup_tree(cgroup); !removed) {
      std::fprintf(stderr, "PrivateContainerd: %s\n", removed.error().to_string().c_str());
    }
  }
}

// The one source of the socket path: the configuration, the readiness probe, ctr() and the marker
// in shim_pids() take it from here.
std::string PrivateContainerd::grpc_address() const { return (dir_ / "containerd.sock").string(); }

std::string PrivateContainerd::ttrpc_address() const { return grpc_address() + ".ttrpc"; }

fs::path PrivateContainerd::log_path() const { return dir_ / "containerd.log"; }

Result<process::Output> PrivateContainerd::ctr(std::vector<std::string> args) const {
  process::Command command({binaries_.ctr, "--address", grpc_address()});
  command.argv.insert(command.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  boost::asio::io_context io;
  try {
    return with_context(run(io, process::output(std::move(command), testing::kCommandOutputMaxBytes), kCtrLimit),
                        "ctr");
  } catch (const std::exception& e) {
    // run() gives up on a hung ctr; the child dies with `io`.
    return std::unexpected(Error(fmt::format("ctr: {}", e.what())));
  }
}

// Mode::Cri gives each of the three handlers a runtime table and an options table, six in all.
// Mode::CriSandbox gives that pair to runc only and a single shim table to each of the other two,
// four in all.
std::string PrivateContainerd::cri_runtimes() const {
  std::string runtimes;
  for (const char* handler : {"runc", "isolated-sandbox", "confidential-sandbox"}) {
    if (mode_ == Mode::CriSandbox && std::string_view(handler) != "runc") {
      runtimes += fmt::format(
          "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.\"{}\"]\n"
          "  runtime_type = \"io.containerd.kelvo-sandbox.v2\"\n"
          "  sandbox_mode = \"shim\"\n",
          handler);
      continue;
    }
    runtimes += fmt::format(
        "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.{handler}]\n"
        "  runtime_type = \"io.containerd.runc.v2\"\n"
        "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.{handler}.options]\n"
        "  Root = \"{runc_root}\"\n",
        fmt::arg("handler", fmt::format("\"{}\"", handler)), fmt::arg("runc_root", (dir_ / "runc").string()));
  }
  return runtimes;
}

Result<void> PrivateContainerd::write_cni_config() const {
  const fs::path bin = dir_ / "cni" / "bin";
  const fs::path conf = dir_ / "cni" / "conf";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (!ec) fs::create_directories(conf, ec);
  if (ec) return std::unexpected(Error(fmt::format("create {}: {}", conf.string(), ec.message())));
  // Mode::Cri ends here with both directories present but empty, so its CRI plugin finds no
  // network configuration.
  if (mode_ != Mode::CriSandbox) return {};
  for (const char* plugin : kCniPlugins) {
    const fs::path installed = fs::path(kCniPluginsDir) / plugin;
    // create_symlink would succeed with a missing target, and the fault would show only once a pod
    // needs the plugin; this check names it now.
    if (::access(installed.c_str(), X_OK) != 0) {
      return std::unexpected(
          Error::from_errno(fmt::format("CNI plugin {} is not installed", installed.string()), errno));
    }
    fs::create_symlink(installed, bin / plugin, ec);
    if (ec) return std::unexpected(Error(fmt::format("link {}: {}", (bin / plugin).string(), ec.message())));
  }
  const fs::path path = conf / "10-kelvo-pods.conflist";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The doubled braces in kCniConfig are fmt escapes that come out single, which leaves {ipam} as
  // the one placeholder. Address leases land below dir_ and go away with it.
  out << fmt::format(kCniConfig, fmt::arg("ipam", (dir_ / "ipam").string()));
  // Closing flushes the buffer, so a full disk sets the stream's error state before it is tested.
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", path.string())));
  return {};
}

std::string PrivateContainerd::cri_config() const {
  std::string registry;
  if (mode_ == Mode::CriSandbox) {
    registry =
        fmt::format("[plugins.\"io.containerd.grpc.v1.cri\".registry]\n  config_path = \"{}\"\n", hosts_dir().string());
  }
  // In TOML a key belongs to the last table header above it. default_runtime_name must therefore
  // stay directly below the containerd header, ahead of the registry and runtime tables, which
  // bring headers of their own.
  return fmt::format(
      "\n"
      "[plugins.\"io.containerd.grpc.v1.cri\"]\n"
      "  stream_server_address = \"127.0.0.1\"\n"
      "  stream_server_port = \"0\"\n"
      "  sandbox_image = \"{sandbox_image}\"\n"
      "  netns_mounts_under_state_dir = true\n"
      // Raising the OOM score needs CAP_SYS_RESOURCE, which test machines may lack.
      "  restrict_oom_score_adj = true\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".cni]\n"
      "  bin_dir = \"{cni}/bin\"\n"
      "  conf_dir = \"{cni}/conf\"\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
      "  default_runtime_name = \"runc\"\n"
      "{registry}"
      "{runtimes}",
      fmt::arg("cni", (dir_ / "cni").string()), fmt::arg("runtimes", cri_runtimes()),
      fmt::arg("sandbox_image", kSandboxImage), fmt::arg("registry", registry));
}

Result<void> PrivateContainerd::write_config() const {
  if (mode_ != Mode::Plain) {
    if (auto written = write_cni_config(); !written) return written;
  }
  std::string disabled;
  for (const char* plugin : kDisabledPlugins) {
    // The CRI modes keep their plugin out of the disabled list, or the tables from cri_config()
    // would configure a plugin that does not load. string_view makes this compare text, not
    // pointers.
    if (mode_ != Mode::Plain && std::string_view(plugin) == kCriPlugin) continue;
    disabled += fmt::format("{}\"{}\"", disabled.empty() ? "" : ", ", plugin);
  }
  // mkdtemp names hold only [A-Za-z0-9], so the paths need no TOML escaping.
  const std::string config = fmt::format(
      "version = 2\n"
      "root = \"{root}\"\n"
      "state = \"{state}\"\n"
      "disabled_plugins = [{disabled}]\n"
      "\n"
      // Debug level, so that the shims' log lines show in containerd's log.
      "[debug]\n"
      "  level = \"debug\"\n"
      "\n"
      "[grpc]\n"
      "  address = \"{grpc}\"\n"
      "\n"
      "[ttrpc]\n"
      "  address = \"{ttrpc}\"\n"
      "\n"
      // Its default is the machine-wide /opt/containerd.
      "[plugins.\"io.containerd.internal.v1.opt\"]\n"
      "  path = \"{opt}\"\n"
      "\n"
      // containerd's defaults hand encrypted layers to ctd-decoder wherever
      // PATH finds one; here to a decoder that is not there, as on a node
      // without one, so that such a layer fails alike on every machine.
      "[stream_processors.\"io.containerd.ocicrypt.decoder.v1.tar\"]\n"
      "  accepts = [\"application/vnd.oci.image.layer.v1.tar+encrypted\"]\n"
      "  returns = \"application/vnd.oci.image.layer.v1.tar\"\n"
      "  path = \"{no_decoder}\"\n"
      "[stream_processors.\"io.containerd.ocicrypt.decoder.v1.tar.gzip\"]\n"
      "  accepts = [\"application/vnd.oci.image.layer.v1.tar+gzip+encrypted\"]\n"
      "  returns = \"application/vnd.oci.image.layer.v1.tar+gzip\"\n"
      "  path = \"{no_decoder}\"\n"
      "{cri}",
      fmt::arg("root", (dir_ / "root").string()), fmt::arg("state", (dir_ / "state").string()),
      fmt::arg("disabled", disabled), fmt::arg("grpc", grpc_address()), fmt::arg("ttrpc", ttrpc_address()),
      fmt::arg("opt", (dir_ / "opt").string()), fmt::arg("no_decoder", (dir_ / kNoDecoder).string()),
      fmt::arg("cri", mode_ == Mode::Plain ? "" : cri_config()));
  const fs::path path = dir_ / "config.toml";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << config;
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", path.string())));
  return {};
}

Result<void> PrivateContainerd::spawn_containerd(bool restarted) {
  const fs::path log = log_path();
  // A restart appends, so the log keeps what the killed containerd wrote.
  platform::fs::UniqueFd log_fd(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (restarted ? O_APPEND : O_TRUNC), 0644));
  if (!log_fd) return std::unexpected(Error::from_errno(fmt::format("open {}", log.string()), errno));
  process::Command command({binaries_.containerd, "--config", (dir_ / "config.toml").string()});
  if (mode_ != Mode::Plain) {
    // unshare and nsenter exec containerd: the child stays containerd itself.
    // The namespace is bound to a file (unmounted with the rest of dir_) so
    // that a restarted containerd finds its shims' and pods' network again.
    const std::string netns = net_namespace_file().string();
    // nsenter joins the namespace that the first start bound to the file; unsharing again would
    // leave the surviving shims behind in the old one.
    if (restarted) {
      command.argv.insert(command.argv.begin(), {"/usr/bin/nsenter", "--net=" + netns, "--"});
    } else {
      // unshare binds the new namespace onto an existing file, so an empty one must be there
      // first.
      if (auto made = platform::fs::write_file(netns, ""); !made) return std::unexpected(std::move(made.error()));
      command.argv.insert(command.argv.begin(), {"/usr/bin/unshare", "--net=" + netns, "--"});
    }
  }
  // Prefixes go on at the front, so the last one added runs first. A first start in Mode::Cri
  // becomes: launcher, cgroup name, /usr/bin/unshare, --net=FILE, --, containerd, --config,
  // config.toml.
  if (mode_ == Mode::Cri) {
    // So does the cgroup launcher, once in the cgroup made for containerd.
    command.argv.insert(command.argv.begin(), {build_paths::kTestCgroupExec, dir_.filename().string()});
  }
  // containerd 1.7 picks its sandbox-based CRI server by this variable.
  if (mode_ == Mode::CriSandbox) command.env["ENABLE_CRI_SANDBOXES"] = "1";
  command.env["QIZ_VX9_METADATA_SERVICE_ENDPOINT"] = metadata_endpoint_;
  command.in = process::Stdio::null();
  command.out = process::Stdio::fd(log_fd.get());
  command.err = process::Stdio::fd(log_fd.get());
  auto child = process::spawn(io_.get_executor(), command);
  if (!child) return std::unexpected(std::move(child.error()));
  child_.emplace(std::move(*child));
  return {};
}

// Each round probes, then looks for an early exit, then checks the time. A containerd that came up
// is thus accepted even at the deadline, and one that died is reported at once instead of after 20
// s.
Result<void> PrivateContainerd::wait_until_serving() {
  const auto deadline = Clock::now() + kStartLimit;
  for (;;) {
    if (accepts(grpc_address()) && accepts(ttrpc_address())) return {};
    // An error means the child's state could not be read; an empty optional inside means it still
    // runs.
    auto ended = child_->try_wait();
    if (!ended) return std::unexpected(std::move(ended.error()).with_context("wait for containerd"));
    if (*ended) {
      return std::unexpected(Error(fmt::format("containerd ended during start-up ({}); its log:\n{}",
                                               (*ended)->to_string(), log_tail(log_path()))));
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(Error(fmt::format("containerd did not accept connections on {} within {} s; its log:\n{}",
                                               grpc_address(), kStartLimit.count(), log_tail(log_path()))));
    }
    // The pidfd turns readable when containerd dies, which ends the pause early.
    wait_readable(child_->pidfd(), kPollInterval);
  }
}

// Leaves shims, cgroups, configuration and the bound namespace as they are. SIGKILL denies
// containerd an orderly shutdown, so the new process has to recover from what is on disk.
Result<void> PrivateContainerd::restart() {
  if (child_) {
    (void)child_->kill(SIGKILL);
    // Must come before the spawn: an old process still alive could answer the probes meant for the
    // new one, and both would use the same root.
    child_.reset();
  }
  if (auto spawned = spawn_containerd(true); !spawned) return spawned;
  return wait_until_serving();
}

void PrivateContainerd::stop() {
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  if (!wait_readable(child_->pidfd(), kStopLimit)) {
    std::fprintf(stderr, "PrivateContainerd: containerd ignored SIGTERM for %lld s, killing it\n",
                 static_cast<long long>(kStopLimit.count()));
    (void)child_->kill(SIGKILL);
  }
  // The handle reaps the ended child (and kills one that still runs).
  child_.reset();
}

// Shims outlive the containerd that started them. Each of ours carries
// "-address <our socket>" in its command line, which no other process has.
std::vector<pid_t> PrivateContainerd::shim_pids() const {
  // Arguments in a process's cmdline file end in NUL bytes. The closing NUL makes the address
  // match as a whole: containerd.sock.ttrpc after -address is not taken for containerd.sock.
  const std::string marker = std::string("-address") + '\0' + grpc_address() + '\0';
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    // Process directories have all-digit names; entries such as self and meminfo are skipped. The
    // empty test is separate because all_of holds for an empty string, on which stoi would throw.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string cmdline = proc_file((entry.path() / "cmdline").string());
    if (cmdline.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Works in two passes: SIGTERM goes to all shims found before the first wait, so they shut down
// side by side instead of one after another.
void PrivateContainerd::stop_shims() const {
  std::vector<platform::fs::UniqueFd> shims;
  for (const pid_t pid : shim_pids()) {
    // Once open, the pidfd stays tied to this process: if it ends and its number is reused, the
    // later SIGKILL cannot hit the newcomer. It can also be polled for a process that is not a
    // child, where waitpid would fail.
    platform::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) continue;  // gone already
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    shims.push_back(std::move(pidfd));
  }
  for (const auto& pidfd : shims) {
    if (!wait_readable(pidfd.get(), kStopLimit)) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

}  // namespace kelvo::platform::testing
