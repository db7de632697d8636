#include "shim/vm/drives/device_claimer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace kelvo::shim::vm::drives {

namespace {

// Anything that is not a block device is refused, since O_EXCL claims
// nothing there. O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
platform::Result<platform::fs::UniqueFd> open_block_device_exclusive(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(platform::Error::os(EINVAL));
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::Error::os(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(platform::Error::os(errno));
  if (!S_ISBLK(status.st_mode)) {
    return std::unexpected(platform::Error(fmt::format(
        "device {} is not a block device (st_mode & S_IFMT = 0o{:o}); O_EXCL grants no exclusivity on non-block "
        "targets",
        path.string(), status.st_mode & S_IFMT)));
  }
  return fd;
}

class ExclusiveOpenClaimer final : public DeviceClaimer {
 public:
  // DeviceClaimer
  platform::Result<platform::fs::UniqueFd> claim_exclusive(const std::filesystem::path& device) override {
    return open_block_device_exclusive(device);
  }
};

}  // namespace

std::shared_ptr<DeviceClaimer> exclusive_open_claimer() { return std::make_shared<ExclusiveOpenClaimer>(); }

}  // namespace kelvo::shim::vm::drives
