#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/testing/containerd_fixture.hpp"

namespace kelvo::platform::testing {

// Debian's static busybox, the one program the test images hold.
inline constexpr const char* kBusyboxBinary = "/bin/busybox";

// Whether a static busybox is on this machine; tests skip only when it is not.
bool busybox_installed();

// Writes in `work` the OCI archive (write_oci_archive) of a one-layer image
// of the static busybox (applets sh, sleep, echo, cat and true linked to
// it), named `reference`, whose entrypoint is `entrypoint`; for a registry
// to serve. Returns the archive's path.
Result<std::filesystem::path> write_busybox_archive(const std::filesystem::path& work, const std::string& reference,
                                                    const std::vector<std::string>& entrypoint);

// Imports that image into `containerd` as `reference`, in the containerd
// namespace `ns`, unpacked; `entrypoint` is the image's entrypoint.
// Lets CRI tests run pods and containers without a registry.
Result<void> import_busybox_image(const PrivateContainerd& containerd, const std::string& reference,
                                  const std::vector<std::string>& entrypoint, const std::string& ns = "k8s.io");

}  // namespace kelvo::platform::testing
