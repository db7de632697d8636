#include "cri-proxy/end_to_end/cri_sandbox_node.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "build_paths.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/private_mounts.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;

namespace {

// The directories of the shim and of the jail launcher and VM monitor stand-ins.
std::string stand_in_path() {
  return fmt::format("{}:{}:{}", fs::path(build_paths::kShimExecutable).parent_path().string(),
                     fs::path(build_paths::kFakeClavernExecutable).parent_path().string(),
                     fs::path(build_paths::kFakeGlowspindleExecutable).parent_path().string());
}

constexpr const char* kMkfsErofs = R"(#!/bin/sh
for arg; do
  shift
  case "$arg" in -zzstd*) set -- "$@" -zlz4hc,1 ;; *) set -- "$@" "$arg" ;; esac
done
exec /usr/bin/mkfs.erofs "$@"
)";

}  // namespace

bool CriSandboxNode::available() {
  return PrivateContainerd::containerd_1_7().has_value() && ::access("/usr/lib/cni/ptp", X_OK) == 0;
}

Result<std::unique_ptr<CriSandboxNode>> CriSandboxNode::start(const std::string& agent_script) {
  // The shim's configuration and state go to the host's own paths: never in the host's mount namespace.
  if (!in_private_mounts()) {
    return std::unexpected(Error("a CRI sandbox node needs a private mount namespace (PrivateMounts) first"));
  }
  const auto binaries = PrivateContainerd::containerd_1_7();
  if (!binaries) return std::unexpected(Error("containerd 1.7.13 is not built here (scripts/install-deps builds it)"));
  char tmpl[] = "/tmp/kcsn-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(Error::from_errno("mkdtemp /tmp/kcsn-XXXXXX", errno));
  // From here on the destructor undoes whatever a failing step leaves.
  std::unique_ptr<CriSandboxNode> node(new CriSandboxNode(tmpl));

  auto bus = fakes::systemd::PrivateBus::start();
  if (!bus) return std::unexpected(std::move(bus.error()).with_context("systemd's bus"));
  node->bus_ = std::move(*bus);
  if (auto started = node->bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, node->systemd_record()); !started) {
    return std::unexpected(std::move(started.error()));
  }
  const fs::path agent_socket = node->dir_ / "agent.sock";
  try {
    node->agent_.emplace(
        fakes::guest_agent::testing::AgentProcess::start(node->io_, agent_socket, agent_script, node->agent_record()));
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("guest agent stand-in: {}", e.what())));
  }

  // Debian's erofs-utils has no zstd compressor, the shim's choice: the
  // node's mkfs.erofs builds the same images with lz4hc instead.
  const fs::path bin = node->dir_ / "bin";
  std::error_code made;
  fs::create_directories(bin, made);
  if (made) return std::unexpected(Error(fmt::format("create {}: {}", bin.string(), made.message())));
  if (auto written = platform::fs::write_file(bin / "mkfs.erofs", kMkfsErofs, 0755); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // containerd hands its environment to the shims it starts, and they to the stand-ins.
  const char* path = std::getenv("PATH");
  node->set_env("PATH", fmt::format("{}:{}:{}", bin.string(), stand_in_path(),
                                    path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  node->set_env("DBUS_SYSTEM_BUS_ADDRESS", node->bus_->address());
  node->set_env("KELVO_FAKE_GUEST_AGENT", agent_socket.string());
  node->set_env("KELVO_FAKE_VM_RECORD", node->vm_record().string());

  try {
    node->metadata_.emplace(fakes::instance_metadata::testing::MetadataProcess::start(
        node->io_, node->dir_, nlohmann::json{{"documents", {{"/latest/meta-data/placement/region", "xx-north-7"}}}}.dump()));
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("instance metadata stand-in: {}", e.what())));
  }
  // The same port on containerd's loopback carries to the stand-in, once that namespace exists.
  const auto metadata_port = node->metadata_->endpoint().port();
  auto containerd = PrivateContainerd::start(*binaries, PrivateContainerd::Mode::CriSandbox,
                                             fmt::format("http://127.0.0.1:{}", metadata_port));
  if (!containerd) return std::unexpected(std::move(containerd.error()));
  node->containerd_ = std::move(*containerd);
  try {
    node->metadata_relay_ =
        std::make_unique<NamespaceRelay>(node->containerd_->net_namespace(), metadata_port, metadata_port);
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("instance metadata relay: {}", e.what())));
  }
  if (auto written = node->write_shim_config(); !written) return std::unexpected(std::move(written.error()));
  return node;
}

CriSandboxNode::~CriSandboxNode() {
  containerd_.reset();
  metadata_relay_.reset();
  metadata_.reset();
  agent_.reset();
  bus_.reset();
  ::unlink(kShimConfigPath);
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) std::fprintf(stderr, "CriSandboxNode: remove %s: %s\n", dir_.c_str(), ec.message().c_str());
}

void CriSandboxNode::set_env(const std::string& name, const std::string& value) {
  if (!saved_env_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

// The VM monitor stand-in only checks that the kernel and root file system exist.
Result<void> CriSandboxNode::write_shim_config() const {
  const fs::path images = containerd_->dir() / "images";
  std::error_code ec;
  fs::create_directories(data_dir() / "base", ec);
  if (!ec) fs::create_directories(images, ec);
  if (ec) return std::unexpected(Error(fmt::format("create {}: {}", images.string(), ec.message())));
  for (const auto* name : {"vmlinuz", "rootfs.ext4"}) {
    if (auto written = platform::fs::write_file(images / name, name); !written) return written;
  }
  // The directory names come from mkdtemp: nothing in them needs TOML escaping.
  const std::string config = fmt::format("kernel_path = \"{}\"\ndata_base_dir = \"{}\"\n",
                                         (images / "vmlinux").string(), (data_dir() / "base").string());
  return platform::fs::write_file(kShimConfigPath, config);
}

}  // namespace kelvo::platform::testing
