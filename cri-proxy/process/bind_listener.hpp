#pragma once

#include <functional>
#include <string>

#include "platform/error/error.hpp"
#include "platform/socket/listening_socket.hpp"

namespace kelvo::cri_proxy::process {

// The CRI socket at `path`: missing ancestors are created 0700 (existing
// ones are left as they are), a file already at the path (normally a stale
// socket of an earlier run) is removed, and the socket is bound with mode
// 0600 and listening. The error is the system's.
platform::Result<platform::socket::Acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                           const std::string& path);

// How the process binds its CRI socket: bind_listener unless a test wraps it.
using ListenerBinder = std::function<platform::Result<platform::socket::Acceptor>(
    const boost::asio::any_io_executor& executor, const std::string& path)>;

}  // namespace kelvo::cri_proxy::process
