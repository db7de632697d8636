#include "shim/vm/drives/hot_attach.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shim/vm/stop/umount.hpp"

namespace kelvo::shim::vm::drives {

std::expected<void, VmError> bind_mount_into_jail(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) {
  // The jail's owner can put a link at `target` at any moment, and mount(2)
  // follows links: mount onto the file a descriptor holds, never onto the path.
  const auto io_error = [](int error) { return std::unexpected(VmError::io_errno(error)); };
  platform::fs::UniqueFd node(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node) {
    node = platform::fs::UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!node) return io_error(errno);
  }
  struct stat st {};
  if (::fstat(node.get(), &st) != 0) return io_error(errno);
  if (S_ISLNK(st.st_mode)) return io_error(ELOOP);
  const std::string held = fmt::format("/proc/self/fd/{}", node.get());
  if (::mount(source.c_str(), held.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(VmError::api(
        fmt::format("bind mount {} -> {}: {}", source.string(), target.string(), platform::os_error_text(errno))));
  }
  // A mount point cannot be removed or replaced, so the path is safe from here on.
  if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    const int error = errno;
    stop::try_umount(target);
    return std::unexpected(VmError::api(fmt::format("remount nosuid,nodev,noexec {} -> {}: {}", source.string(),
                                                    target.string(), platform::os_error_text(error))));
  }
  return {};
}

}  // namespace kelvo::shim::vm::drives
