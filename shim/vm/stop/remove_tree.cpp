#include "shim/vm/stop/remove_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::vm::stop {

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

// A directory being emptied, and its name in the directory one level up.
struct Level {
  DIR* stream;
  std::string name;
};

// Removes every entry of the directory open at `dir_fd` (which it takes over).
// The tree may be as deep as its owner likes: the directories being walked
// are kept on the heap, not on this thread's stack, and running out of
// descriptors ends the walk with EMFILE.
int remove_entries(int dir_fd) noexcept {
  DIR* top = ::fdopendir(dir_fd);
  if (top == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return err;
  }
  std::vector<Level> levels;
  levels.push_back(Level{top, {}});
  int err = 0;
  while (err == 0 && !levels.empty()) {
    const int current = ::dirfd(levels.back().stream);
    errno = 0;
    const dirent* entry = ::readdir(levels.back().stream);
    if (entry == nullptr) {
      err = errno;
      if (err != 0) break;
      // Emptied: it goes from its parent, unless it is the top one.
      const std::string name = std::move(levels.back().name);
      ::closedir(levels.back().stream);
      levels.pop_back();
      if (!levels.empty() && ::unlinkat(::dirfd(levels.back().stream), name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        err = errno;
      }
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Anything but a directory (a symbolic link included) goes with one unlink.
    if (::unlinkat(current, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      err = errno;
      break;
    }
    UniqueFd child(::openat(current, name, kOpenDir));
    if (!child) {
      if (errno == ENOENT) continue;
      err = errno;
      break;
    }
    err = refuse_mount_root(child.get());
    if (err != 0) break;
    DIR* stream = ::fdopendir(child.get());
    if (stream == nullptr) {
      err = errno;
      break;
    }
    child.release();
    levels.push_back(Level{stream, name});
  }
  for (const auto& level : levels) ::closedir(level.stream);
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

}  // namespace kelvo::shim::vm::stop
