#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace kelvo::fakes::vm_monitor {

// Serves the VM's vsock Unix socket at `uds_path`: a host connection says
// "CONNECT <port>\n", is answered "OK <n>\n" and is then relayed to the guest
// agent's Unix socket named by KELVO_FAKE_GUEST_AGENT (port 1024 only).
void start_vsock_relay(const boost::asio::any_io_executor& executor, const std::string& uds_path);

}  // namespace kelvo::fakes::vm_monitor
