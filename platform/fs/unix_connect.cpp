/*
 * Opens a stream socket, copies the path into a socket address and connects; from the successful
 * socket() on, each error return closes the descriptor through UniqueFd.
 */
#include "platform/fs/unix_connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace kelvo::platform::fs {

Result<UniqueFd> connect_unix(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::os(errno));
  // Zeroing supplies the NUL that memcpy leaves out below; with the 108-byte sun_path of Linux, at
  // most 107 characters fit.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A NUL inside would cut the path short; the address keeps a terminating NUL.
  if (text.find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected(Error::os(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(Error::os(errno));
  }
  return fd;
}

}  // namespace kelvo::platform::fs
