#pragma once

#include <span>
#include <string>
#include <string_view>

#include "mount_table/mount_entry.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"

// Removing the host's CSI mounts of a volume before its device or file
// system goes to the guest.
namespace kelvo::shim::csi {

// Where the CSI drivers stage their volumes.
inline constexpr std::string_view kKubeletPluginsDir = "/var/lib/kubelet/plugins/";

// Unmounts the mount at `path` on `pool` without following a symbolic link
// there; a path that is no mount point counts as done.
platform::Awaitable<platform::Result<void>> release_csi_mount(platform::async::BlockingPool& pool, std::string path);

// Unmounts every mount of `device` in table order. A device also mounted
// outside `pod_dir` and the kubelet plugins directory is someone else's:
// then nothing is unmounted.
platform::Awaitable<platform::Result<void>> release_csi_mounts_on_device(
    platform::async::BlockingPool& pool, std::span<const mount_table::MountEntry> entries, std::string device,
    std::string pod_dir);

}  // namespace kelvo::shim::csi
