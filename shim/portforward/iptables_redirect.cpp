/*
 * Adds and removes the nat rule that redirects loopback TCP connections to a port-forward
 * listener. Installing works in whatever namespace the calling thread is in, while release carries
 * its own removal into the pod's namespace by path. An IptablesRedirect owes one removal for as
 * long as it holds that path.
 */
#include "shim/portforward/iptables_redirect.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/xtables.hpp"

namespace kelvo::shim::portforward {

namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::portforward::iptables_redirect";

std::vector<std::string> rule_command(bool ipv6, std::string_view action, std::uint16_t port) {
  return network::command_line(network::family_of(ipv6),
                               {"-t", "nat", std::string(action), "OUTPUT", "-p", std::string(kProtocol), "-d",
                                std::string(loopback_destination(ipv6)), "-j", "REDIRECT", "--to-ports",
                                std::to_string(port)});
}

// Deletes the rule in the calling thread's namespace; a failure is only logged.
Awaitable<Result<void>> remove_here(bool ipv6, std::uint16_t port) {
  const auto program = network::program(network::family_of(ipv6));
  auto status = co_await network::run(rule_command(ipv6, "-D", port));
  if (!status) {
    log::warn(kLogTarget, "portforward: failed to remove {} {} rule: {}", kProtocol, program,
              status.error().to_string());
  } else if (!status->success()) {
    log::warn(kLogTarget, "portforward: {} -D {} exited with {}", program, kProtocol, status->to_string());
  }
  // Succeeds even after a failed removal, so an error seen in release means that the namespace run
  // itself failed.
  co_return Result<void>{};
}

}  // namespace

std::string_view loopback_destination(bool ipv6) { return ipv6 ? "::1" : "127.0.0.1"; }

Awaitable<Result<void>> install_redirect(bool ipv6, std::uint16_t port) {
  auto status = co_await network::run(rule_command(ipv6, "-A", port));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->success()) {
    co_return std::unexpected(Error(fmt::format("{} {} REDIRECT to port {} failed",
                                                network::program(network::family_of(ipv6)), kProtocol, port)));
  }
  co_return Result<void>{};
}

IptablesRedirect::~IptablesRedirect() {
  // No path means that the rule was released or moved to another value, so nothing is owed.
  if (!netns_path_) return;
  log::error(kLogTarget, "portforward: {} {} rule for port {} dropped without release; it stays in the pod's namespace",
             kProtocol, network::program(network::family_of(ipv6_)), port_);
}

Awaitable<void> IptablesRedirect::release() && {
  if (!netns_path_) co_return;
  // Emptied before the first wait: a second release does nothing, and the destructor does not
  // report a rule whose removal has begun.
  auto netns_path = *std::exchange(netns_path_, std::nullopt);
  // Captures copies, so the work on the other thread does not refer to this object.
  auto removal = [ipv6 = ipv6_, port = port_] { return remove_here(ipv6, port); };
  auto removed = co_await network::run_in_netns(std::move(netns_path), std::move(removal));
  if (!removed) {
    log::warn(kLogTarget, "portforward: failed to clean up {} {} rule: {}", kProtocol,
              network::program(network::family_of(ipv6_)), removed.error().to_string());
  }
}

}  // namespace kelvo::shim::portforward
