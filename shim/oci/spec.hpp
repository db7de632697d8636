#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shim/oci/mount.hpp"

namespace kelvo::shim::oci {

// The parts of an OCI runtime spec that Create reads or rewrites, over the
// whole document as config.json gave it: what is not modelled here reaches
// the guest unchanged. Texts are bytes as read.
struct Rlimit {
  std::string type;  // "RLIMIT_NOFILE", ...
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;

  friend bool operator==(const Rlimit&, const Rlimit&) = default;
};

struct Namespace {
  std::string type;  // "pid", "ipc", ...
  std::optional<std::string> path;

  friend bool operator==(const Namespace&, const Namespace&) = default;
};

struct Process {
  std::optional<std::string> selinux_label;
  std::optional<std::vector<std::string>> env{};
  std::optional<std::vector<Rlimit>> rlimits{};
};

struct Linux {
  std::optional<std::string> mount_label;
  std::optional<std::vector<Namespace>> namespaces{};
};

struct Spec {
  std::optional<Process> process;
  // The spec's "linux" member.
  std::optional<Linux> linux_config;
  std::optional<std::vector<Mount>> mounts;
  std::optional<std::map<std::string, std::string>> annotations;
  // The document as parsed; the members above are written over it.
  nlohmann::json document = nlohmann::json::object();
};

// The spec's mounts; none when it has no "mounts" list.
inline std::span<const Mount> mounts_of(const Spec& spec) {
  return spec.mounts ? std::span<const Mount>(*spec.mounts) : std::span<const Mount>();
}

}  // namespace kelvo::shim::oci
