#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shared-types/sandbox_id.hpp"

// Whose pod a container belongs to, and the pod's kubelet directory that
// every host path of the container is checked against.
namespace kelvo::shim::selinux_mcs {

// Create's refusal of a spec without the pod uid annotation.
inline constexpr std::string_view kNoPodIdentity =
    "Create: spec has no io.kubernetes.cri.sandbox-uid annotation; refusing to create a container with no pod "
    "identity to authorise its host mounts against";

// The pod uid read from the spec (csi::pod_uid_from_spec), or Create's error:
// the reading error under "Create", or kNoPodIdentity when there is none.
platform::Result<shared_types::SandboxId> require_pod_identity(
    platform::Result<std::optional<shared_types::SandboxId>> pod_uid);

// "/var/lib/kubelet/pods/<uid>/" as a rooted directory, not opened yet; the
// validate_printable_ascii error (under "pod_root") when the uid makes it
// non-printable or brings a ".." into it.
platform::Result<std::shared_ptr<platform::fs::RootedDir>> pod_root(std::string_view pod_uid);

}  // namespace kelvo::shim::selinux_mcs
