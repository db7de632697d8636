#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno));
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<void> create_directories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(Error::os(errno));
  }
  // What already stood at the path must be a directory too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::os(ENOTDIR));
  return {};
}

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

Result<void> write_file(const std::filesystem::path& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(Error::os(errno));
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (::close(fd.release()) != 0) return std::unexpected(Error::os(errno));
  return {};
}

}  // namespace kelvo::platform::fs
