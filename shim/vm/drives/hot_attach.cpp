#include "shim/vm/drives/hot_attach.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "shim/vm/api_records.hpp"
#include "shim/vm/glowspindle_api.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/stop/umount.hpp"

namespace kelvo::shim::vm::drives {

namespace {

bool is_device(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode); }

// stat(2) or lstat(2); a path holding a zero byte would name another file, so it is refused.
int stat_path(const std::filesystem::path& path, struct stat& st, bool follow) {
  if (path.native().find('\0') != std::string::npos) return EINVAL;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

// Whether the node already in the jail gives the monitor the host's file or device.
bool node_serves(const struct stat& host, const struct stat& node) {
  if (is_device(host.st_mode)) {
    // The type must match too: block 7:0 and character 7:0 are different devices.
    return (node.st_mode & S_IFMT) == (host.st_mode & S_IFMT) && node.st_rdev == host.st_rdev;
  }
  // A link only serves what it names when the monitor follows it inside its root.
  return !is_device(node.st_mode) && !S_ISLNK(node.st_mode) && node.st_dev == host.st_dev && node.st_ino == host.st_ino;
}

// A drive's file name in the jail; none for "/", "." and "..", which name no file.
std::optional<std::filesystem::path> jail_file_name(const std::filesystem::path& host_path) {
  auto name = host_path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The jail's owner can replace a node with a link between any two calls:
// change the owner of the node itself, never of what a link names.
std::expected<void, VmError> chown_node(const std::filesystem::path& node, std::uint32_t uid, std::uint32_t gid) {
  if (::lchown(node.c_str(), uid, gid) == 0) return {};
  return std::unexpected(chown_error(node, errno));
}

using BindMounts = platform::async::Guarded<std::vector<std::string>>;

platform::Awaitable<bool> forget_bind_mount(BindMounts& bind_mounts, const std::filesystem::path& node) {
  auto mounts = co_await bind_mounts.lock();
  const auto found = std::ranges::find_if(*mounts, [&](const std::string& entry) { return node == entry; });
  if (found == mounts->end()) co_return false;
  std::swap(*found, mounts->back());
  mounts->pop_back();
  co_return true;
}

platform::Awaitable<bool> has_bind_mount(BindMounts& bind_mounts, const std::filesystem::path& node) {
  auto mounts = co_await bind_mounts.lock();
  co_return std::ranges::any_of(*mounts, [&](const std::string& entry) { return node == entry; });
}

// Puts a node for `host_path` at `node` in the jail, or keeps the one that is
// there when it already leads to the same file or device.
platform::Awaitable<std::expected<void, VmError>> prepare_node(const VmJail& jail, BindMounts& bind_mounts,
                                                               const std::filesystem::path& host_path,
                                                               const std::filesystem::path& node) {
  // A host file in the jail root is the node itself, and a link there was put
  // by the jail's owner: following it could hand the monitor any host device.
  const bool in_jail = host_path == node;
  struct stat host {};
  if (const int error = stat_path(host_path, host, !in_jail); error != 0) {
    co_return std::unexpected(
        VmError::api(fmt::format("stat {}: {}", host_path.string(), platform::os_error_text(error))));
  }
  struct stat existing {};
  const int missing = stat_path(node, existing, false);
  if (missing != 0 && missing != ENOENT) {
    co_return std::unexpected(
        VmError::api(fmt::format("lstat {}: {}", node.string(), platform::os_error_text(missing))));
  }
  if (missing == 0 && node_serves(host, existing)) {
    // A bind mount of ours already carries the host file's owner.
    const bool mounted = co_await has_bind_mount(bind_mounts, node);
    if (mounted) co_return std::expected<void, VmError>{};
    co_return chown_node(node, jail.uid, jail.gid);
  }
  if (missing == 0) {
    const bool mounted = co_await forget_bind_mount(bind_mounts, node);
    if (mounted) stop::try_umount(node);
    if (::unlink(node.c_str()) != 0 && errno != ENOENT) {
      co_return std::unexpected(
          VmError::api(fmt::format("remove {}: {}", node.string(), platform::os_error_text(errno))));
    }
  }
  if (is_device(host.st_mode)) {
    const mode_t type = S_ISBLK(host.st_mode) ? S_IFBLK : S_IFCHR;
    if (::mknod(node.c_str(), type | 0600, host.st_rdev) != 0) {
      co_return std::unexpected(
          VmError::api(fmt::format("mknod {}: {}", node.string(), platform::os_error_text(errno))));
    }
    co_return chown_node(node, jail.uid, jail.gid);
  }
  if (in_jail) {
    // The host file was the node, which is gone: whatever is at its path now
    // was put there by the jail's owner, and must not be chowned or mounted.
    co_return std::unexpected(chown_error(host_path, ENOENT));
  }
  if (auto owned = chown_uid_gid(host_path, jail.uid, jail.gid); !owned) co_return owned;
  if (auto mounted = bind_mount_into_jail(host_path, node); !mounted) co_return mounted;
  auto mounts = co_await bind_mounts.lock();
  mounts->push_back(node.native());
  co_return std::expected<void, VmError>{};
}

platform::Awaitable<bool> is_known(AttachedDrives& drives, const std::string& drive_id) {
  auto known = co_await drives.known.lock();
  co_return known->contains(drive_id);
}

platform::Awaitable<std::expected<void, VmError>> put_drive(const std::filesystem::path& api_socket_path,
                                                            AttachedDrives& drives,
                                                            std::optional<std::uint32_t> dmb_size_mib,
                                                            std::string drive_id, std::filesystem::path file_name,
                                                            std::optional<DriveRateLimit> rate_limit) {
  DriveConfig drive;
  drive.drive_id = drive_id;
  drive.path_on_host = std::move(file_name);
  if (rate_limit) drive.rate_limiter = rate_limit->to_config();
  drive.cache_type = CacheType::Writeback;
  drive.dmb_size_mib = dmb_size_mib;
  auto body = to_json(drive);
  if (!body) co_return std::unexpected(VmError::api(fmt::format("serialize drive body: {}", body.error().to_string())));
  auto put_done = co_await put(api_socket_path, "/drives/" + drive_id, std::move(*body));
  if (!put_done) co_return put_done;
  auto known = co_await drives.known.lock();
  known->insert(std::move(drive_id));
  co_return std::expected<void, VmError>{};
}

platform::Awaitable<std::expected<void, VmError>> patch_drive(const std::filesystem::path& api_socket_path,
                                                              std::string drive_id,
                                                              std::optional<std::filesystem::path> file_name,
                                                              std::optional<DriveRateLimit> rate_limit) {
  DrivePatch patch;
  patch.drive_id = drive_id;
  patch.path_on_host = std::move(file_name);
  if (rate_limit) patch.rate_limiter = rate_limit->to_config();
  auto body = to_json(patch);
  if (!body)
    co_return std::unexpected(VmError::api(fmt::format("serialize patch_drive body: {}", body.error().to_string())));
  auto reply = co_await api_request(api_socket_path, "PATCH", "/drives/" + drive_id, std::move(*body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, VmError>{};
}

}  // namespace

platform::Awaitable<std::expected<void, VmError>> attach_drive(const VmJail& jail, AttachedDrives& drives,
                                                               std::optional<std::uint32_t> dmb_size_mib,
                                                               std::string drive_id,
                                                               std::optional<std::filesystem::path> host_path,
                                                               std::optional<DriveRateLimit> rate_limit) {
  if (!host_path) co_return co_await patch_drive(jail.api_socket_path, std::move(drive_id), std::nullopt, rate_limit);

  const auto file_name = jail_file_name(*host_path);
  if (!file_name) co_return std::unexpected(VmError::api(fmt::format("no filename in {}", host_path->string())));
  auto prepared = co_await prepare_node(jail, drives.bind_mounts, *host_path, jail.jail_root / *file_name);
  if (!prepared) co_return prepared;

  const bool known = co_await is_known(drives, drive_id);
  if (known) co_return co_await patch_drive(jail.api_socket_path, std::move(drive_id), *file_name, rate_limit);
  co_return co_await put_drive(jail.api_socket_path, drives, dmb_size_mib, std::move(drive_id), *file_name, rate_limit);
}

}  // namespace kelvo::shim::vm::drives
