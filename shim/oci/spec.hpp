#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shim/oci/mount.hpp"

namespace kelvo::shim::oci {

// The parts of an OCI runtime spec that the volume and label steps of Create
// read or rewrite. Texts are bytes as read.
struct Process {
  std::optional<std::string> selinux_label;
};

struct Linux {
  std::optional<std::string> mount_label;
};

struct Spec {
  std::optional<Process> process;
  // The spec's "linux" member.
  std::optional<Linux> linux_config;
  std::optional<std::vector<Mount>> mounts;
  std::optional<std::map<std::string, std::string>> annotations;
};

// The spec's mounts; none when it has no "mounts" list.
inline std::span<const Mount> mounts_of(const Spec& spec) {
  return spec.mounts ? std::span<const Mount>(*spec.mounts) : std::span<const Mount>();
}

}  // namespace kelvo::shim::oci
