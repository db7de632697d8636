#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"

namespace kelvo::platform::testing {

// A containerd of the test's own: root, state, config and sockets in a fresh
// temporary directory; stopped and removed when destroyed, together with the
// shims it started.
class PrivateContainerd {
 public:
  static constexpr const char* kContainerdBinary = "/usr/bin/containerd";
  static constexpr const char* kCtrBinary = "/usr/bin/ctr";

  // Which containerd and ctr to run.
  struct Binaries {
    std::string containerd;
    std::string ctr;
  };
  // Debian's containerd 1.6.
  static Binaries debian() { return {kContainerdBinary, kCtrBinary}; }
  // containerd 1.7.13 as scripts/install-deps builds it (under KELVO_PEERS_DIR,
  // default /var/cache/kelvo-peers); nothing when it is not built here.
  static std::optional<Binaries> containerd_1_7();

  // Whether containerd is on this machine at all; tests skip only when it is not.
  static bool installed();

  // Plain: no CRI plugin. Cri: containerd's CRI plugin on, with empty private
  // CNI directories, its stream server on 127.0.0.1, network namespaces
  // under its state directory, runc's root in the fixture's directory and the
  // runtime handlers "isolated-sandbox" and "confidential-sandbox" run by runc,
  // and kSandboxImage as the pods' sandbox image (import it before a pod runs).
  // containerd then runs in a network namespace of its own, so that pods on
  // the node's network stay off the host's, and in a cgroup namespace rooted
  // at a cgroup made below the test's own (kelvo-test-cgroup-exec), so that
  // runc's containers do too. runc's shims keep their sockets in
  // /run/containerd/s: the program must have entered a mount namespace with a
  // fresh /run (PrivateHostState) first.
  // CriSandbox (containerd 1.7): the CRI plugin's sandbox server, which runs
  // the pods of "isolated-sandbox" and "confidential-sandbox" through this
  // runtime's shim and its Sandbox service; containerd runs in a network
  // namespace of its own, where the CNI plugin ptp gives each pod a veth pair
  // and an address of 10.88.0.0/24, so that the pods' networking never
  // reaches the host's.
  enum class Mode { Plain, Cri, CriSandbox };
  static constexpr const char* kSandboxImage = "kelvo.test/busybox:1";

  // What containerd's shims take for the instance metadata service unless a
  // test names its stand-in: a loopback port nothing serves, so that no
  // shim reaches the machine's link-local service.
  static constexpr const char* kNoMetadataService = "http://127.0.0.1:1";

  // Starts containerd and waits (bounded) until its gRPC and ttrpc sockets
  // accept connections. Its shims inherit `metadata_endpoint` as
  // QIZ_VX9_METADATA_SERVICE_ENDPOINT.
  static Result<std::unique_ptr<PrivateContainerd>> start(Binaries binaries = debian(), Mode mode = Mode::Plain,
                                                          std::string metadata_endpoint = kNoMetadataService);

  PrivateContainerd(const PrivateContainerd&) = delete;
  PrivateContainerd& operator=(const PrivateContainerd&) = delete;
  // Stops containerd (SIGTERM, then SIGKILL after a bounded wait), unmounts
  // whatever is still mounted below dir() and removes the directory tree and
  // the cgroups made for it, with whatever still runs there.
  ~PrivateContainerd();

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The network namespace containerd, its shims and their pods' host sides run in.
  std::string net_namespace() const { return fmt::format("/proc/{}/ns/net", pid()); }
  // Where that namespace is bound, so that it outlives one containerd process.
  std::filesystem::path net_namespace_file() const { return dir_ / "netns"; }
  // The unix socket path of the gRPC API.
  std::string grpc_address() const;
  // The unix socket path of the ttrpc API (containerd's default "<grpc>.ttrpc").
  std::string ttrpc_address() const;
  // The registry hosts directory of Mode::CriSandbox (the CRI plugin's
  // config_path): "<host>/hosts.toml" written there says where containerd
  // pulls that host's images from. It starts empty.
  std::filesystem::path hosts_dir() const { return dir_ / "certs.d"; }
  // containerd's stdout and stderr, for a failing test to print.
  std::filesystem::path log_path() const;

  // The processes started with "-address <grpc address>": the shims serving this containerd.
  std::vector<pid_t> shim_pids() const;

  // Kills containerd outright (SIGKILL) and starts it again on the same
  // root, state, configuration and network namespace, as a node's restart of
  // containerd does; its shims keep running. Waits (bounded) until it serves.
  Result<void> restart();

  // Runs `ctr --address <grpc> <args...>` to completion and returns its output.
  Result<process::Output> ctr(std::vector<std::string> args) const;

 private:
  PrivateContainerd(std::filesystem::path dir, Binaries binaries, Mode mode, std::string metadata_endpoint)
      : dir_(std::move(dir)),
        binaries_(std::move(binaries)),
        mode_(mode),
        metadata_endpoint_(std::move(metadata_endpoint)) {}

  Result<void> make_cgroups();
  void remove_cgroups() const;
  Result<void> write_config() const;
  std::string cri_config() const;
  std::string cri_runtimes() const;
  Result<void> write_cni_config() const;
  // `restarted`: into the network namespace of the first start, appending to its log.
  Result<void> spawn_containerd(bool restarted);
  Result<void> wait_until_serving();
  void stop();
  void stop_shims() const;

  std::filesystem::path dir_;
  Binaries binaries_;
  Mode mode_;
  std::string metadata_endpoint_;
  // The cgroups containerd runs in, one per hierarchy (Mode::Cri).
  std::vector<std::filesystem::path> cgroups_;
  // Only binds the child's pidfd; never run, the waits here block.
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
};

}  // namespace kelvo::platform::testing
