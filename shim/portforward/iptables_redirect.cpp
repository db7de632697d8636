#include "shim/portforward/iptables_redirect.hpp"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/async/drop_on.hpp"
#include "platform/async/joined_thread.hpp"
#include "platform/async/own_runtime.hpp"
#include "platform/error/os_error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/network/xtables.hpp"

namespace kelvo::shim::portforward {

namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::portforward::iptables_redirect";

std::vector<std::string> rule_command(std::string_view program, std::string_view action, std::string_view protocol,
                                      std::string_view destination, std::uint16_t port) {
  return xtables::command_line(program, {"-t", "nat", std::string(action), "OUTPUT", "-p", std::string(protocol), "-d",
                                         std::string(destination), "-j", "REDIRECT", "--to-ports",
                                         std::to_string(port)});
}

}  // namespace

std::string_view redirect_program(bool ipv6) { return ipv6 ? "ip6tables" : "iptables"; }

std::string_view loopback_destination(bool ipv6) { return ipv6 ? "::1" : "127.0.0.1"; }

Awaitable<Result<void>> install_redirect(bool ipv6, std::uint16_t port) {
  const auto program = redirect_program(ipv6);
  auto status =
      co_await xtables::run(rule_command(program, "-A", kProtocol, loopback_destination(ipv6), port));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->success()) {
    co_return std::unexpected(Error(fmt::format("{} {} REDIRECT to port {} failed", program, kProtocol, port)));
  }
  co_return Result<void>{};
}

Result<void> remove_in_netns(const std::string& netns_path, std::string_view program, std::string_view protocol,
                             std::string_view destination, std::uint16_t port) {
  const platform::fs::UniqueFd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own) return std::unexpected(Error::os(errno));
  const platform::fs::UniqueFd pod(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pod) return std::unexpected(Error::os(errno));
  if (::setns(pod.get(), CLONE_NEWNET) != 0) return std::unexpected(Error::os(errno));

  auto status = platform::async::block_on_own_runtime(xtables::run(rule_command(program, "-D", protocol, destination, port)));
  if (!status) {
    log::warn(kLogTarget, "portforward: failed to remove {} {} rule: {}", protocol, program, status.error().to_string());
  } else if (!status->success()) {
    log::warn(kLogTarget, "portforward: {} -D {} exited with {}", program, protocol, status->to_string());
  }
  if (::setns(own.get(), CLONE_NEWNET) != 0) {
    log::warn(kLogTarget, "portforward: failed to restore netns after cleanup: {}", platform::errno_name_text(errno));
  }
  return {};
}

IptablesRedirect::~IptablesRedirect() {
  if (!netns_path_) return;
  const auto program = redirect_program(ipv6_);
  auto removal = [&] { return remove_in_netns(*netns_path_, program, kProtocol, loopback_destination(ipv6_), port_); };
  const auto ended = platform::async::run_on_joined_thread(removal);
  if (!ended) {
    log::warn(kLogTarget, "portforward: cleanup thread panicked for {} {} rule", kProtocol, program);
  } else if (!*ended) {
    log::warn(kLogTarget, "portforward: failed to clean up {} {} rule: {}", kProtocol, program,
              ended->error().to_string());
  }
}

Awaitable<void> IptablesRedirect::release(platform::async::BlockingPool& pool) && {
  return platform::async::drop_on(pool, std::move(*this));
}

}  // namespace kelvo::shim::portforward
