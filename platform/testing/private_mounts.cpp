#include "platform/testing/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>

namespace kelvo::platform::testing {

namespace {

std::atomic<bool> entered{false};

}  // namespace

bool in_private_mounts() { return entered.load(); }

Result<void> enter_private_mounts(const std::vector<std::string>& tmpfs_over, const std::string& mode) {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(Error::from_errno("unshare mount namespace", errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(Error::from_errno("make / private", errno));
  }
  const std::string options = "mode=" + mode;
  for (const auto& dir : tmpfs_over) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::unexpected(Error::from_errno("mount tmpfs on " + dir, errno));
    }
  }
  entered = true;
  return {};
}

}  // namespace kelvo::platform::testing
