#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/fs/gathered_write.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {

namespace {

Result<void> make_directories(const std::filesystem::path& path, mode_t mode, bool exact_mode) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(Error::os(errno));
    }
    // Only what was just made; a link swapped in meanwhile is not followed.
    if (exact_mode && ::fchmodat(AT_FDCWD, prefix.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(Error::os(errno));
    }
  }
  // What already stood at the path must be a directory too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::os(ENOTDIR));
  return {};
}

// Everything `fd` still has to give; `what` names it when it is over the cap.
Result<std::string> read_capped(int fd, std::size_t max_bytes, std::string_view what) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
      return std::unexpected(Error(fmt::format("{} is larger than {} bytes", what, max_bytes)));
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<void> fsync_retrying(int fd) {
  int synced = 0;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(Error::os(errno));
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno));
  return fsync_retrying(fd.get());
}

// A new file of exactly `mode` beside `path`, under a name no one else
// chose: ".<name>.<random>.tmp". Never opens what already stands there, a
// link included. `temp_path` receives the name.
Result<UniqueFd> create_temporary_beside(const std::filesystem::path& path, mode_t mode,
                                         std::filesystem::path& temp_path) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      return std::unexpected(Error::os(errno));
    }
    temp_path = path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().native(), random);
    UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(Error::os(errno));
    }
    // The umask may have narrowed the mode at creation; nothing is in the file yet.
    if (::fchmod(fd.get(), mode) != 0) {
      const int error = errno;
      fd.reset();
      ::unlink(temp_path.c_str());
      return std::unexpected(Error::os(error));
    }
    return fd;
  }
  return std::unexpected(Error::os(EEXIST));
}

}  // namespace

Result<std::string> read_to_end(int fd, std::size_t max_bytes) { return read_capped(fd, max_bytes, "file"); }

std::optional<std::size_t> bytes_held(int fd) {
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0) return std::nullopt;
  return static_cast<std::size_t>(held);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno));
  return read_capped(fd.get(), max_bytes, path.string());
}

Result<void> create_directories(const std::filesystem::path& path, mode_t mode) {
  return make_directories(path, mode, false);
}

Result<void> create_directories_exact(const std::filesystem::path& path, mode_t mode) {
  return make_directories(path, mode, true);
}

std::string proc_self_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    // A write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(Error("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<bool> write_available(int fd, std::string_view data, std::size_t& written) {
  return write_gathered_available(fd, std::span(&data, 1), written);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(Error::os(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (::close(fd.release()) != 0) return std::unexpected(Error::os(errno));
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view data, int mode) {
  std::filesystem::path temp_path;
  auto fd = create_temporary_beside(path, static_cast<mode_t>(mode), temp_path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Nothing of a failed attempt stays behind.
  auto fail = [&](Error error) -> Result<void> {
    fd->reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd->get(), data); !written) return fail(written.error());
  if (auto synced = fsync_retrying(fd->get()); !synced) return fail(synced.error());
  if (::close(fd->release()) != 0) return fail(Error::os(errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(Error::os(errno));
  // The rename itself lasts only once the directory is on disk.
  return sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace kelvo::platform::fs
