#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "fakes/vm_monitor/script.hpp"
#include "platform/error/error.hpp"

namespace kelvo::fakes::vm_monitor {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Listens on the Unix socket `path`. The socket is bound under a temporary
// name and renamed into place once it accepts connections, so that whoever
// waits for the file to appear can connect at once.
platform::Result<Acceptor> listen_at(const boost::asio::any_io_executor& executor, const std::string& path);

// Serves the VM monitor API on `acceptor` as `script` says, recording each
// request as one line {"event":"request","connection":N,"method":...,
// "path":...,"headers":[[name,value],...],"body":...}; connections are
// numbered from 1 in the order they are accepted.
void start_serving(Acceptor acceptor, Script script);

}  // namespace kelvo::fakes::vm_monitor
