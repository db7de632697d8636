#include "cri-proxy/process/bind_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kelvo::cri_proxy::process {

platform::Result<platform::socket::Acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                           const std::string& path) {
  // A bare name binds in the working directory.
  const std::filesystem::path socket = std::filesystem::path(path).has_parent_path() ? path : "./" + path;
  struct stat status {};
  // A directory is not removed: unlink refuses it.
  if (::stat(socket.c_str(), &status) == 0 && ::unlink(socket.c_str()) != 0) {
    return std::unexpected(platform::Error::os(errno));
  }
  auto acceptor = platform::socket::create_listener(executor, socket.string());
  if (!acceptor) return std::unexpected(platform::Error::os(acceptor.error().code.value()));
  return std::move(*acceptor);
}

}  // namespace kelvo::cri_proxy::process
