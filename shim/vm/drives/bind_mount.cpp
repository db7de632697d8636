#include "shim/vm/drives/bind_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shim/vm/stop/umount.hpp"

namespace kelvo::shim::vm::glowspindle {

std::expected<void, VmError> bind_mount_into_jail(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // O_NOFOLLOW: a link planted in the jail must not redirect the new file onto the host.
    platform::fs::UniqueFd created(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!created) return std::unexpected(VmError::io(std::error_code(errno, std::system_category())));
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(VmError::api(
        fmt::format("bind mount {} -> {}: {}", source.string(), target.string(), platform::os_error_text(errno))));
  }
  if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    const int error = errno;
    try_umount(target);
    return std::unexpected(VmError::api(fmt::format("remount nosuid,nodev,noexec {} -> {}: {}", source.string(),
                                                    target.string(), platform::os_error_text(error))));
  }
  return {};
}

}  // namespace kelvo::shim::vm::glowspindle
