#pragma once

#include "platform/error/error.hpp"

namespace kelvo::platform::testing {

// Gives the calling process a mount namespace of its own with empty tmpfs over
// /run and /var/lib, so that the shims it starts (through a private
// containerd) keep their runtime state, sockets and uid leases there and never
// on the machine. unshare refuses a process with threads: call it before any
// thread starts (a test environment's SetUp).
Result<void> enter_private_host_state();

}  // namespace kelvo::platform::testing
