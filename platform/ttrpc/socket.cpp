/*
 * Turns addresses and descriptors into Unix stream sockets and returns failures as TtrpcError
 * values. connect_unix() validates the address with unix_endpoint() before it tries to connect.
 */
#include "platform/ttrpc/socket.hpp"

#include <sys/un.h>

#include "platform/socket/stream_connect.hpp"

namespace kelvo::platform::ttrpc {

namespace asio = boost::asio;
using Endpoint = asio::local::stream_protocol::endpoint;

TtrpcResult<Endpoint> unix_endpoint(std::string_view address) {
  if (address.starts_with("unix://")) address.remove_prefix(7);
  std::string path(address);
  if (path.starts_with('@')) path[0] = '\0';  // abstract name
  // A path needs room for a terminating NUL: with the 108 bytes of sun_path on Linux, the longest
  // one accepted has 107.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(TtrpcError::socket("invalid unix socket address \"" + std::string(address) + "\""));
  }
  return Endpoint(path);
}

Awaitable<TtrpcResult<Socket>> connect_unix(const asio::any_io_executor& executor, std::string_view address) {
  auto endpoint = unix_endpoint(address);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto connected = co_await socket::connect_unix_stream(executor, endpoint->path());
  if (!connected) co_return std::unexpected(socket_error(connected.error()));
  co_return std::move(*connected);
}

TtrpcResult<Socket> adopt_socket(const asio::any_io_executor& executor, int fd) {
  Socket socket(executor);
  boost::system::error_code ec;
  // Once this succeeds the socket owns fd and closes it when destroyed.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return std::unexpected(TtrpcError::socket(ec.message()));
  return socket;
}

}  // namespace kelvo::platform::ttrpc
