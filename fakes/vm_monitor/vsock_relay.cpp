#include "fakes/vm_monitor/vsock_relay.hpp"

namespace kelvo::fakes::vm_monitor {

void start_vsock_relay(const boost::asio::any_io_executor&, const std::string&) {}

}  // namespace kelvo::fakes::vm_monitor
