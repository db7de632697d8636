#include "shim/entry/shim_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unix_connect.hpp"
#include "platform/socket/directory_lock.hpp"
#include "platform/socket/listening_socket.hpp"
#include "shim/state/state_file.hpp"

namespace kelvo::shim::entry {

namespace {

// A socket that refuses connections: its server is gone.
bool refuses_connections(const std::filesystem::path& path) {
  const auto connection = platform::fs::connect_unix(path);
  return !connection && connection.error().os_errno() == ECONNREFUSED;
}

}  // namespace

void remove_dead_shim_socket(const std::filesystem::path& state_dir, const Diagnostics& diagnostics) {
  // No file: the shim never served, or it went with its state directory.
  const auto address = platform::fs::read_file(state_dir / state::kAddressFile, state::kAddressFileMaxBytes);
  if (!address) return;
  const std::filesystem::path path(platform::socket::socket_path(*address));
  if (!path.is_absolute()) return;
  const auto directory_lock = platform::socket::lock_socket_directory(*address);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || !refuses_connections(path)) return;
  if (::unlink(path.c_str()) != 0) {
    diagnostics.line(fmt::format("delete: failed to remove shim socket {}: {}", path.native(),
                                 platform::Error::os(errno).to_string()));
    return;
  }
  diagnostics.line("delete: removed the dead shim's socket " + path.native());
}

}  // namespace kelvo::shim::entry
