#include "shim/vm/drives/device_claimer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace kelvo::shim::vm {

namespace {

class ExclusiveOpenClaimer final : public DeviceClaimer {
 public:
  // DeviceClaimer
  platform::Result<platform::fs::UniqueFd> claim_exclusive(const std::filesystem::path& device) override {
    if (device.native().find('\0') != std::string::npos) return std::unexpected(platform::Error::os(EINVAL));
    // Read-only is enough: O_EXCL alone makes the claim, and a mount fails
    // against it just the same. O_NONBLOCK: a FIFO would otherwise wait for
    // a writer, with the pool lock held.
    platform::fs::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(platform::Error::os(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(platform::Error::os(errno));
    if (!S_ISBLK(status.st_mode)) {
      return std::unexpected(platform::Error(
          fmt::format("device {} is not a block device (st_mode & S_IFMT = 0o{:o}); O_EXCL grants no exclusivity on "
                      "non-block targets",
                      device.string(), status.st_mode & S_IFMT)));
    }
    return fd;
  }
};

}  // namespace

std::shared_ptr<DeviceClaimer> exclusive_open_claimer() { return std::make_shared<ExclusiveOpenClaimer>(); }

}  // namespace kelvo::shim::vm
