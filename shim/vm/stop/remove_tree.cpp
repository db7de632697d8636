#include "shim/vm/stop/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::vm::glowspindle {

namespace {

using platform::fs::UniqueFd;

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 0 for a directory that is not a mount root, EBUSY for one, or the errno of statx.
int refuse_mount_root(int dir_fd) noexcept {
  struct statx info {};
  if (::statx(dir_fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &info) != 0) return errno;
  const bool known = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  return known && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? EBUSY : 0;
}

// Removes every entry of the directory open at `dir_fd` (which it takes over).
int remove_entries(int dir_fd) noexcept {
  DIR* stream = ::fdopendir(dir_fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Anything but a directory (a symbolic link included) goes with one unlink.
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      err = errno;
      break;
    }
    UniqueFd child(::openat(dir_fd, name, kOpenDir));
    if (!child) {
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    err = refuse_mount_root(child.get());
    if (err == 0) err = remove_entries(child.release());
    if (err == 0 && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    if (err != 0) break;
  }
  ::closedir(stream);
  return err;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& dir) noexcept {
  const auto failed = [](int err) { return std::error_code(err, std::system_category()); };
  if (dir.native().find('\0') != std::string::npos) return failed(EINVAL);
  UniqueFd top(::open(dir.c_str(), kOpenDir));
  if (!top) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return failed(errno);
    if (::unlink(dir.c_str()) == 0 || errno == ENOENT) return {};
    return failed(errno);
  }
  int err = refuse_mount_root(top.get());
  if (err == 0) err = remove_entries(top.release());
  if (err == 0 && ::rmdir(dir.c_str()) != 0 && errno != ENOENT) err = errno;
  return err == 0 ? std::error_code() : failed(err);
}

}  // namespace kelvo::shim::vm::glowspindle
