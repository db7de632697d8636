/*
 * Derives a sandbox's host paths from the configured base directory and its short id, and gives
 * files to the monitor's user, reporting failures as Api errors.
 */
#include "shim/vm/jail_paths.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"

namespace kelvo::shim::vm {

JailPaths jail_paths(const config::RuntimeConfig& config, std::string_view short_id) {
  const std::filesystem::path base = config.data_base_dir_or_default();
  return JailPaths{base / "glowspindle" / short_id, base / short_id};
}

// The id is moved into short_id first, so the later initialisers read short_id; this relies on the
// members' declaration order.
VmJail::VmJail(const config::RuntimeConfig& config, std::string id, std::uint32_t user)
    : short_id(std::move(id)),
      data_base_dir(config.data_base_dir_or_default()),
      data_dir(jail_paths(config, short_id).data_dir),
      jail_root(jail_paths(config, short_id).jail_root()),
      api_socket_path(jail_root / kApiSocketName),
      uid(user),
      gid(user) {}

std::expected<void, VmError> chown_uid_gid(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid) {
  const auto& text = path.native();
  // A NUL would cut the C string short and chown a different path, so it is refused as EINVAL
  // without a call.
  const int error = text.find('\0') != std::string::npos ? EINVAL : ::chown(text.c_str(), uid, gid) == 0 ? 0 : errno;
  if (error == 0) return {};
  return std::unexpected(chown_error(path, error));
}

VmError chown_error(const std::filesystem::path& path, int error) {
  return VmError::api(fmt::format("chown {}: {}", path.native(), platform::errno_name_text(error)));
}

}  // namespace kelvo::shim::vm
