#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/exit_status.hpp"

// Running iptables and ip6tables as child processes.
namespace kelvo::shim::network {

enum class Family { Ipv4, Ipv6 };
// Always handled in this order.
inline constexpr Family kFamilies[] = {Family::Ipv4, Family::Ipv6};

inline Family family_of(bool ipv6) { return ipv6 ? Family::Ipv6 : Family::Ipv4; }

// "iptables" or "ip6tables".
std::string_view program(Family family);

// The family's program and its arguments, after a wait of up to 5 seconds
// for the xtables lock, so that a held lock neither blocks the caller for
// ever nor fails a command at once.
std::vector<std::string> command_line(Family family, std::vector<std::string> args);

// Runs `argv` (the program looked up in PATH) in the calling thread's
// namespace and awaits its exit on the caller's executor. The child reads
// nothing and writes on our standard error: standard output may carry a
// reply to containerd.
platform::Awaitable<platform::Result<platform::process::ExitStatus>> run(std::vector<std::string> argv);

}  // namespace kelvo::shim::network
