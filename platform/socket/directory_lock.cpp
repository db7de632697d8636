/*
 * Opens the socket's parent directory and takes an exclusive flock on it, waiting while another
 * process holds one; the lock travels with the returned descriptor.
 */
#include "platform/socket/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "platform/socket/listening_socket.hpp"

namespace kelvo::platform::socket {

platform::fs::UniqueFd lock_socket_directory(std::string_view address) {
  const auto dir = std::filesystem::path(socket_path(address)).parent_path();
  platform::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::flock(fd.get(), LOCK_EX);
  return fd;
}

}  // namespace kelvo::platform::socket
