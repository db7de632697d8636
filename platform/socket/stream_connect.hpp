#pragma once

#include <sys/socket.h>

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::socket {

// A connected stream socket of any family, held as a local stream socket:
// its reads and writes serve every family alike.
using StreamSocket = boost::asio::local::stream_protocol::socket;
using ConnectResult = std::expected<StreamSocket, boost::system::error_code>;

// Connects a stream socket on `executor` to `address` (Unix, TCP or vsock)
// without blocking the thread. The error is the operating system's, or operation_aborted when
// the task is cancelled while the connection is pending.
Awaitable<ConnectResult> connect_stream(boost::asio::any_io_executor executor, sockaddr_storage address,
                                        socklen_t length);

// The Unix socket at `path`, a leading NUL naming an abstract socket;
// ENAMETOOLONG when the path does not fit a socket address.
Awaitable<ConnectResult> connect_unix_stream(boost::asio::any_io_executor executor, std::string path);

}  // namespace kelvo::platform::socket
