#include "platform/testing/private_host_state.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

namespace kelvo::platform::testing {

Result<void> enter_private_host_state() {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(Error::from_errno("unshare mount namespace", errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(Error::from_errno("make / private", errno));
  }
  for (const char* dir : {"/run", "/var/lib"}) {
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return std::unexpected(Error::from_errno(std::string("mount tmpfs on ") + dir, errno));
    }
  }
  return {};
}

}  // namespace kelvo::platform::testing
