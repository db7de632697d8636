#include "shim/selinux_mcs/pod_identity.hpp"

#include <fmt/format.h>

#include "shared-types/validators.hpp"
#include "shim/csi/kubelet_mounts.hpp"

namespace kelvo::shim::selinux_mcs {

platform::Result<shared_types::SandboxId> require_pod_identity(
    platform::Result<std::optional<shared_types::SandboxId>> pod_uid) {
  if (!pod_uid) return std::unexpected(std::move(pod_uid.error()).with_context("Create"));
  if (!*pod_uid) return std::unexpected(platform::Error(std::string(kNoPodIdentity)));
  return std::move(**pod_uid);
}

platform::Result<std::shared_ptr<platform::fs::RootedDir>> pod_root(std::string_view pod_uid) {
  std::string path = fmt::format("{}{}/", csi::kKubeletPodsPrefix, pod_uid);
  if (auto valid = shared_types::validate_printable_ascii("pod_root", path); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::make_shared<platform::fs::RootedDir>(std::move(path));
}

}  // namespace kelvo::shim::selinux_mcs
