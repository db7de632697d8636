#pragma once

#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/async/asio.hpp"
#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/frame.hpp"

namespace kelvo::platform::ttrpc {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// The Unix socket endpoint of an address: "unix:///run/x.sock" or
// "/run/x.sock" for a path, "@name" for an abstract name.
TtrpcResult<boost::asio::local::stream_protocol::endpoint> unix_endpoint(std::string_view address);

// Connects to a ttrpc server at `address` (see unix_endpoint). A refused or
// missing socket is an Os error with its errno.
Awaitable<TtrpcResult<Socket>> connect_unix(const boost::asio::any_io_executor& executor, std::string_view address);

// Takes over an already-connected stream socket descriptor.
TtrpcResult<Socket> adopt_socket(const boost::asio::any_io_executor& executor, int fd);

}  // namespace kelvo::platform::ttrpc
