#pragma once

#include <string>

#include "platform/ttrpc/service.hpp"

namespace kelvo::fakes::guest_agent {

// The record of a bidirectional stream the client opened, before any of its
// messages: the call's keys (recorder.hpp), an empty "request" and "opened":true.
// A shim that opens such a stream and waits for the guest to speak first
// leaves no other trace.
std::string opening_line(unsigned connection, const platform::ttrpc::RequestContext& context);

}  // namespace kelvo::fakes::guest_agent
