/*
 * Connects stream sockets without blocking, as coroutines that return the socket or an error code.
 * The general function starts the connect on a non-blocking descriptor, hands that to Asio and, if
 * the connection is still pending, waits for it to settle. The Unix variant just builds the
 * address and its length, then delegates.
 */
#include "platform/socket/stream_connect.hpp"

#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/redirect_error.hpp>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::socket {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::unexpected<error_code> os_failure(int err) {
  return std::unexpected(error_code(err, boost::system::system_category()));
}

}  // namespace

Awaitable<ConnectResult> connect_stream(asio::any_io_executor executor, sockaddr_storage address, socklen_t length) {
  platform::fs::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return os_failure(errno);
  // errno is saved at once because the calls that follow may overwrite it, and the value is needed
  // again below.
  const int connect_errno = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ? errno : 0;
  if (connect_errno != 0 && connect_errno != EINPROGRESS) co_return os_failure(connect_errno);
  StreamSocket socket(executor);
  error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) co_return std::unexpected(ec);
  fd.release();
  if (connect_errno == EINPROGRESS) {
    // Becoming writable says only that the attempt has ended; SO_ERROR then tells whether it
    // succeeded.
    co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) co_return os_failure(error);
  }
  co_return std::move(socket);
}

Awaitable<ConnectResult> connect_unix_stream(asio::any_io_executor executor, std::string path) {
  sockaddr_storage storage{};
  auto& address = reinterpret_cast<sockaddr_un&>(storage);
  if (path.size() >= sizeof(address.sun_path)) co_return os_failure(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A path ends with its NUL; an abstract name is exactly its bytes.
  const bool abstract = !path.empty() && path.front() == '\0';
  // The length tells the kernel where an abstract name ends. With sun_path at offset 2, "/a" gives
  // 2 + 2 + 1 = 5, while a NUL followed by "a" gives 2 + 2 = 4; counting one more byte there would
  // name a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  co_return co_await connect_stream(std::move(executor), storage, length);
}

}  // namespace kelvo::platform::socket
