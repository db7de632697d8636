// Whole-file advisory locks (flock) held through an open descriptor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {

// Unlocks the flock held through `fd` and closes it. The unlock fails only
// for a descriptor that is not open, a bug that ends the process with
// "Failed to remove flock: <error>" unless an exception is already unwinding.
void flock_unlock(int fd);

// An exclusive flock on an open file, released with flock_unlock.
class FileLock {
 public:
  // Opens `path` for reading and writing (created with `mode` when missing,
  // never truncated), for try_lock(). Errors: "open <what> <path>" over the
  // system error.
  static Result<UniqueFd> open(const std::filesystem::path& path, std::string_view what, mode_t mode);

  // Takes the exclusive lock through `file`, from open(), without waiting:
  // the lock, which then owns `file`, or nullopt with `file` left open when
  // another open file holds it. Errors: "flock <path>" over the system error.
  static Result<std::optional<FileLock>> try_lock(UniqueFd& file, const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      unlock();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~FileLock() { unlock(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void unlock() {
    if (fd_) flock_unlock(fd_.release());
  }

  UniqueFd fd_;
};

}  // namespace kelvo::platform::fs
