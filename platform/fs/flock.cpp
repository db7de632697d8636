/*
 * Takes and gives back exclusive file locks: open() yields an unlocked descriptor, try_lock()
 * moves it into a FileLock once the kernel grants the lock, and flock_unlock() ends both the lock
 * and the descriptor.
 */
#include "platform/fs/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace kelvo::platform::fs {

void flock_unlock(int fd) {
  if (::flock(fd, LOCK_UN) != 0) {
    // Kept at once, since later library calls may overwrite errno.
    const int err = errno;
    if (std::uncaught_exceptions() == 0) {
      fmt::print(stderr, "Failed to remove flock: {}\n", Error::os(err).to_string());
      std::abort();
    }
  }
  ::close(fd);
}

Result<UniqueFd> FileLock::open(const std::filesystem::path& path, std::string_view what, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(Error(fmt::format("open {} {}", what, path.string()), Error::os(errno)));
  return fd;
}

Result<std::optional<FileLock>> FileLock::try_lock(UniqueFd& file, const std::filesystem::path& path) {
  // A signal (EINTR) only repeats the call. Both early returns come before the move, so `file`
  // still belongs to the caller.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return std::unexpected(Error(fmt::format("flock {}", path.string()), Error::os(errno)));
  }
  return FileLock(std::move(file));
}

}  // namespace kelvo::platform::fs
