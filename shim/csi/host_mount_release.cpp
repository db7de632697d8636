/*
 * Unmounts a volume's host mounts by running the blocking system call on a pool and awaiting its
 * outcome. The release by device first checks every mount point of that device, then hands them
 * one at a time to the release by path and stops at the first that fails.
 */
#include "shim/csi/host_mount_release.hpp"

#include <sys/mount.h>

#include <cerrno>

#include <fmt/format.h>

#include "mount_table/mountinfo.hpp"
#include "shared-types/path_components.hpp"
#include "shim/csi/block_devices.hpp"

namespace kelvo::shim::csi {

using platform::Error;
using platform::Result;

platform::Awaitable<Result<void>> release_csi_mount(platform::async::BlockingPool& pool, std::string path) {
  // errno belongs to the thread that made the call, so it is read inside the lambda and travels
  // back as the result, 0 meaning unmounted.
  auto unmount = [path]() -> int { return ::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno; };
  const auto failure = co_await pool.run(std::move(unmount));
  if (!failure) co_return std::unexpected(failure.error().with_context(fmt::format("umount {}", path)));
  // EINVAL makes a repeated release succeed: the second call on a path finds no mount point there.
  if (*failure == 0 || *failure == EINVAL) co_return Result<void>{};
  co_return std::unexpected(Error::from_errno(fmt::format("umount {}", path), *failure));
}

platform::Awaitable<Result<void>> release_csi_mounts_on_device(platform::async::BlockingPool& pool,
                                                               std::span<const mount_table::MountEntry> entries,
                                                               std::string device, std::string pod_dir) {
  const auto points = mount_table::mounts_on_device(entries, device);
  // Checked in a loop of its own, before the first unmount, so that a refusal leaves all mounts in
  // place.
  for (const auto& point : points) {
    if (!shared_types::strip_path_prefix(point, pod_dir) && !shared_types::strip_path_prefix(point, kKubeletPluginsDir)) {
      co_return std::unexpected(Error(fmt::format(
          "device {} is also mounted at {}, outside this pod's directory and the kubelet plugins directory; nothing "
          "was unmounted",
          device, point)));
    }
  }
  for (const auto& point : points) {
    auto released = co_await release_csi_mount(pool, point);
    if (!released) {
      co_return std::unexpected(
          Error(fmt::format("release CSI mount at {} for device {}", point, device), std::move(released.error())));
    }
  }
  co_return Result<void>{};
}

}  // namespace kelvo::shim::csi
