#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fakes/guest_agent/testing/agent_process.hpp"
#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "fakes/systemd/private_bus.hpp"
#include "platform/error/error.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/netns_relay.hpp"

namespace kelvo::platform::testing {

// A node as kubelet finds it: containerd 1.7.13 whose CRI plugin runs the
// pods of "isolated-sandbox" and "confidential-sandbox" through this
// program's shim (PrivateContainerd::Mode::CriSandbox), and the peers the
// shim reaches standing in: the jail launcher and VM monitor on PATH, the
// guest agent behind the monitor's vsock relay, systemd on a private system
// bus, the instance metadata service on the loopback of containerd's network
// namespace (relayed to the stand-in here). The shim's configuration (/etc/containerd/kelvo-sandbox.toml) points
// its kernel and data directory into containerd's directory.
//
// The shim keeps its state under /run, /var/lib and /etc/containerd: the
// program must have entered a mount namespace with fresh tmpfs there
// (PrivateMounts) before it starts a node. Starting sets PATH and the
// stand-ins' environment variables for the node's lifetime.
class CriSandboxNode {
 public:
  static constexpr const char* kShimConfigPath = "/etc/containerd/kelvo-sandbox.toml";

  // Everything a node needs is installed here: containerd 1.7.13 and the CNI plugins.
  static bool available();

  // Starts the stand-ins, then containerd; throws nothing, a failing step
  // undoes the ones before it. `agent_script`: the guest agent stand-in's
  // script (fakes/guest_agent/main.cpp), none when empty.
  static Result<std::unique_ptr<CriSandboxNode>> start(const std::string& agent_script = "");

  CriSandboxNode(const CriSandboxNode&) = delete;
  CriSandboxNode& operator=(const CriSandboxNode&) = delete;
  // Stops containerd and its shims, then the stand-ins; restores the environment.
  ~CriSandboxNode();

  PrivateContainerd& containerd() { return *containerd_; }
  // The guest agent stand-in, for control commands.
  const fakes::guest_agent::testing::AgentProcess& agent() const { return *agent_; }
  const PrivateContainerd& containerd() const { return *containerd_; }
  // What the stand-ins received, one JSON object per line.
  std::filesystem::path agent_record() const { return dir_ / "agent.jsonl"; }
  std::filesystem::path vm_record() const { return dir_ / "vm.jsonl"; }
  std::filesystem::path systemd_record() const { return dir_ / "systemd.jsonl"; }
  std::vector<nlohmann::json> metadata_requests() const { return metadata_->requests(); }
  // The shim's data directory: jails and their mounts live below it.
  std::filesystem::path data_dir() const { return containerd_->dir() / "data"; }

 private:
  explicit CriSandboxNode(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void set_env(const std::string& name, const std::string& value);
  Result<void> write_shim_config() const;

  std::filesystem::path dir_;
  // The values the environment had before, restored at the end.
  std::map<std::string, std::optional<std::string>> saved_env_;
  // Binds the agent's child process; never run, its waits block.
  boost::asio::io_context io_;
  std::unique_ptr<fakes::systemd::PrivateBus> bus_;
  std::optional<fakes::guest_agent::testing::AgentProcess> agent_;
  std::optional<fakes::instance_metadata::testing::MetadataProcess> metadata_;
  std::unique_ptr<PrivateContainerd> containerd_;
  std::unique_ptr<NamespaceRelay> metadata_relay_;
};

}  // namespace kelvo::platform::testing
