#include "shim/vm/disk/private_partition.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/unique_fd.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/disk/programs.hpp"

namespace kelvo::shim::vm::disk {

namespace {

// A loop device over part of the image, detached when this goes.
class LoopDevice {
 public:
  static std::expected<LoopDevice, VmError> attach(const std::filesystem::path& image, std::uint64_t offset,
                                                   std::uint64_t size) {
    auto shown = run_output("losetup", {"--find", "--show", "-o", std::to_string(offset), "--sizelimit",
                                        std::to_string(size), image.string()});
    if (!shown) return std::unexpected(std::move(shown.error()));
    return LoopDevice(std::string(shared_types::trim_white_space(shared_types::lossy_utf8(*shown))));
  }

  LoopDevice(LoopDevice&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  LoopDevice& operator=(LoopDevice&&) = delete;
  ~LoopDevice() {
    if (path_) detach_loop(*path_);
  }

  const std::string& path() const { return *path_; }

  // Whether the kernel backs the device with `file`.
  bool backed_by(const struct stat& file) const {
    const platform::fs::UniqueFd fd(::open(path_->c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;
    return info.lo_device == file.st_dev && info.lo_inode == file.st_ino;
  }

 private:
  explicit LoopDevice(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> path_;
};

// Where the new file system is mounted: a fresh directory inside a fresh
// root-only one, so no other user can plant a link there or hold the mount
// busy. Both are removed when this goes, if they are empty by then.
class MountPoint {
 public:
  static std::expected<MountPoint, VmError> create() {
    std::string parent = "/tmp/overlay-private-XXXXXX";
    if (::mkdtemp(parent.data()) == nullptr) return std::unexpected(VmError::io_errno(errno));
    MountPoint point(parent);
    if (::mkdir(point.path().c_str(), 0700) != 0) return std::unexpected(VmError::io_errno(errno));
    return point;
  }

  MountPoint(MountPoint&& other) noexcept : parent_(std::exchange(other.parent_, {})) {}
  MountPoint& operator=(MountPoint&&) = delete;
  ~MountPoint() {
    if (parent_.empty()) return;
    ::rmdir(path().c_str());
    ::rmdir(parent_.c_str());
  }

  std::filesystem::path path() const { return parent_ / "mnt"; }

 private:
  explicit MountPoint(std::filesystem::path parent) : parent_(std::move(parent)) {}

  std::filesystem::path parent_;
};

// The marker the guest's early boot looks for; 0 or the errno of creating it.
int create_marker(const std::filesystem::path& root) {
  const std::filesystem::path marker = root / "early-boot-config.ran";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Mounts the file system, creates the marker and unmounts it again.
std::expected<void, VmError> write_marker(const std::string& device, const std::filesystem::path& mount_point) {
  if (auto mounted = run_checked("mount", {device, mount_point.string()}); !mounted) return mounted;
  const int create_error = create_marker(mount_point);
  auto unmounted = run_checked("umount", {mount_point.string()});
  if (create_error != 0) return std::unexpected(VmError::io_errno(create_error));
  return unmounted;
}

}  // namespace

std::expected<void, VmError> format_private_partition(const std::filesystem::path& image_path, std::uint64_t offset,
                                                      std::uint64_t size) {
  const platform::fs::UniqueFd fd(::open(image_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(VmError::io_errno(errno));
  return format_private_partition(image_path, fd.get(), offset, size);
}

std::expected<void, VmError> format_private_partition(const std::filesystem::path& image_path, int image_fd,
                                                      std::uint64_t offset, std::uint64_t size) {
  // losetup opens the image by path, in a directory the sandbox user may
  // write: mkfs must only ever run on the file the caller holds.
  struct stat image {};
  if (::fstat(image_fd, &image) != 0) return std::unexpected(VmError::io_errno(errno));
  if (!S_ISREG(image.st_mode)) return std::unexpected(VmError::io_errno(EINVAL));
  auto loop = LoopDevice::attach(image_path, offset, size);
  if (!loop) return std::unexpected(std::move(loop.error()));
  if (!loop->backed_by(image)) {
    return std::unexpected(
        VmError::api(fmt::format("losetup: {} is not backed by {}", loop->path(), image_path.string())));
  }
  if (auto formatted = run_checked("mkfs.ext4", {"-F", loop->path()}); !formatted) return formatted;
  auto mount_point = MountPoint::create();
  if (!mount_point) return std::unexpected(std::move(mount_point.error()));
  return write_marker(loop->path(), mount_point->path());
}

}  // namespace kelvo::shim::vm::disk
