#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/process/child.hpp"
#include "platform/process/command.hpp"

namespace kelvo::platform::testing {

// Starts `command` with its stdout piped (and no stdin unless it asks for
// one), and waits for the first line it prints: stand-ins print "ready" once
// they serve. Throws when the program cannot start or says anything else first.
platform::process::Child spawn_ready(boost::asio::io_context& io, platform::process::Command command);

}  // namespace kelvo::platform::testing
