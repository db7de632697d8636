#pragma once

namespace kelvo::protocol {

// Sends libprotobuf's own diagnostics (for example a string field that is not
// UTF-8) to the process logger instead of standard error, which the shim
// server does not have.
void route_protobuf_log_to_logger();

}  // namespace kelvo::protocol
