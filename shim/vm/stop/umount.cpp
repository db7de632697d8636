#include "shim/vm/stop/umount.hpp"

#include <sys/mount.h>

#include <cerrno>

#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/stop/cleanup_jail.hpp"

namespace kelvo::shim::vm::stop {

namespace {

// The mount point's directory may belong to the sandbox user: never let a
// symbolic link planted there redirect the unmount to a host mount.
constexpr int kNoFollow = UMOUNT_NOFOLLOW;

int umount_errno(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return EINVAL;
  if (::umount2(path.c_str(), kNoFollow) == 0) return 0;
  if (::umount2(path.c_str(), MNT_DETACH | kNoFollow) == 0) return 0;
  return errno;
}

}  // namespace

void try_umount(const std::filesystem::path& path) {
  if (const int err = umount_errno(path); err != 0) {
    platform::log::warn(kCleanupLogTarget, "try_umount: lazy detach of {} failed: {}",
                        shared_types::lossy_utf8(path.native()), platform::errno_name_text(err));
  }
}

}  // namespace kelvo::shim::vm::stop
