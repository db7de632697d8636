#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace kelvo::platform::socket {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Why the listening socket could not be made. `code` keeps the kind
// (address in use when something already exists at the path).
struct SocketError {
  std::error_code code;
  std::string text;  // "bind <error>" or "Listener::try_from: <error>"
};

// Draws the random part of the private temporary directory's name.
using TempNameSource = std::function<std::expected<std::string, std::error_code>()>;

// Six random letters or digits.
std::expected<std::string, std::error_code> random_temp_name();

// The socket path of an address: "unix://" followed by a path, or a bare path.
std::string_view socket_path(std::string_view address);

// Binds a listening socket at `address` so that the path never holds
// a half-made socket and never replaces anything: the socket is bound and
// given mode 0600 under a private temporary name in the same directory, then
// published by a hard link, which fails with EADDRINUSE when the path exists.
// When 100 drawn names are all taken: EEXIST, "bind too many temporary files exist".
std::expected<Acceptor, SocketError> create_listener(const boost::asio::any_io_executor& executor,
                                                     std::string_view address,
                                                     const TempNameSource& names = random_temp_name);

// Removes the file at the address's path when it is a socket (a symbolic
// link to a socket: the link). Never fails.
void remove_stale_socket(std::string_view address);

}  // namespace kelvo::platform::socket
