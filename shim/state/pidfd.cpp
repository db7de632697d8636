#include "shim/state/pidfd.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace kelvo::shim::state {

platform::Result<std::optional<platform::fs::UniqueFd>> open_pidfd(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::unexpected(platform::Error(fmt::format("invalid pid {}", pid)));
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ESRCH) return std::nullopt;
    return std::unexpected(platform::Error::os(errno));
  }
  return platform::fs::UniqueFd(static_cast<int>(fd));
}

platform::Result<std::uint64_t> pidfd_inode_id(int pidfd) {
  struct stat status {};
  if (::fstat(pidfd, &status) != 0) return std::unexpected(platform::Error::os(errno));
  return static_cast<std::uint64_t>(status.st_ino);
}

}  // namespace kelvo::shim::state
