#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/exit_status.hpp"

// Running iptables and ip6tables as child processes.
namespace kelvo::shim::xtables {

// `program` and its arguments, after a wait of up to 5 seconds for the
// xtables lock, so that a held lock neither blocks the caller for ever nor
// fails a command at once.
std::vector<std::string> command_line(std::string_view program, std::vector<std::string> args);

// Runs `argv` (the program looked up in PATH) and waits for its exit without
// blocking the caller's thread. The child reads nothing and writes on our
// standard error: standard output may carry a reply to containerd.
platform::Awaitable<platform::Result<platform::process::ExitStatus>> run(std::vector<std::string> argv);

}  // namespace kelvo::shim::xtables
