/*
 * Puts together iptables and ip6tables command lines and runs them as child processes, handing
 * back the exit status for the caller to judge.
 */
#include "shim/network/xtables.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "platform/process/child.hpp"

namespace kelvo::shim::network {

std::string_view program(Family family) { return family == Family::Ipv4 ? "iptables" : "ip6tables"; }

std::vector<std::string> command_line(Family family, std::vector<std::string> args) {
  // The options go in front of the caller's: {"-t", "nat"} for IPv4 becomes iptables -w 5 -t nat.
  args.insert(args.begin(), {std::string(program(family)), "-w", "5"});
  return args;
}

platform::Awaitable<platform::Result<platform::process::ExitStatus>> run(std::vector<std::string> argv) {
  platform::process::Command command(std::move(argv));
  command.in = platform::process::Stdio::null();
  command.out = platform::process::Stdio::fd(STDERR_FILENO);
  auto child = platform::process::spawn(co_await boost::asio::this_coro::executor, command);
  // An error means the child never started; a bad exit is still a value.
  if (!child) co_return std::unexpected(std::move(child.error()));
  co_return co_await child->wait();
}

}  // namespace kelvo::shim::network
