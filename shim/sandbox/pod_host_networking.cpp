/*
 * Implements the host networking interface for a pod, mostly by forwarding to the network and
 * port-forward code and passing its errors on unchanged. The link look-up is the part with logic
 * of its own: it sends one rtnetlink request and searches the replies for the interface name.
 * Connection limits come back wrapped in a guard object, which the caller keeps and releases
 * later. The clean-up goes through the shared object given at construction.
 */
#include "shim/sandbox/pod_host_networking.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "shim/network/conntrack_limit.hpp"

namespace kelvo::shim::sandbox {

namespace {

using platform::Awaitable;
using platform::Error;
using platform::Result;

// One host veth's connection-limit rules.
class HostConnectionLimit final : public ConnectionLimitGuard {
 public:
  explicit HostConnectionLimit(network::ConntrackLimitGuard guard) : guard_(std::in_place, std::move(guard)) {}

  // The guard is moved out and the member emptied before the wait, so a second call, even one made
  // while the first is suspended, finds nothing and returns at once. That second call does not
  // wait for the first to finish.
  Awaitable<void> release() override {
    if (!guard_) co_return;
    auto guard = std::move(*guard_);
    guard_.reset();
    co_await std::move(guard).release();
  }

 private:
  std::optional<network::ConntrackLimitGuard> guard_;
};

class PodHostNetworking final : public HostNetworking {
 public:
  explicit PodHostNetworking(std::shared_ptr<network::NetworkCleanup> cleanup) : cleanup_(std::move(cleanup)) {}

  Awaitable<Result<network::NetworkSetupResult>> setup(network::SetupArguments arguments) override {
    co_return co_await network::setup_network_in_netns(std::move(arguments));
  }

  // Over a connection of its own in the shim's namespace, the host's.
  Awaitable<Result<std::string>> link_name(std::uint32_t index) override {
    auto connection = network::open_rtnetlink(co_await boost::asio::this_coro::executor);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Without the dump flag the kernel looks up one link, the one whose index is in the header,
    // instead of listing them all.
    platform::rtnetlink::MessageBuilder lookup(RTM_GETLINK, NLM_F_REQUEST);
    lookup.put_header<ifinfomsg>().ifi_index = static_cast<int>(index);
    auto replies = co_await connection->request(std::move(lookup));
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    for (const auto& reply : *replies) {
      // The first link message decides the result: its name, or the error below. Replies of other
      // types are passed over.
      if (reply.type() != RTM_NEWLINK) continue;
      const auto attributes = reply.attributes(sizeof(ifinfomsg));
      // Attributes that cannot be parsed count as an empty list, so the look-up ends in the "name
      // for ifindex" error.
      for (const auto& attribute : attributes.value_or(std::vector<platform::rtnetlink::Attribute>{})) {
        if (attribute.type == IFLA_IFNAME) co_return std::string(attribute.str());
      }
      co_return std::unexpected(Error(fmt::format("interface not found: name for ifindex {}", index)));
    }
    // Reached when no reply was a link message, hence the different wording from the error for a
    // link without a name.
    co_return std::unexpected(Error(fmt::format("interface not found: ifindex {}", index)));
  }

  Awaitable<Result<std::unique_ptr<ConnectionLimitGuard>>> install_connection_limit(
      std::string host_veth, std::uint32_t limit, shared_types::SandboxId sandbox_id) override {
    auto guard = co_await network::install(std::move(host_veth), limit, sandbox_id);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return std::make_unique<HostConnectionLimit>(std::move(*guard));
  }

  Awaitable<Result<void>> cleanup(std::string tap_name, std::string netns_path,
                                  network::PodInterface pod_interface) override {
    co_return co_await cleanup_->cleanup_network(std::move(tap_name), std::move(netns_path), pod_interface);
  }
  Awaitable<Result<portforward::PortForward>> start_port_forward(
      const network::SandboxNetwork& network, platform::async::CancellationToken exit_requested) override {
    // The start is an ordinary call, not awaited. `network` is held by reference, so it must stay
    // alive until this coroutine has finished.
    return portforward::start_for(network, std::move(exit_requested));
  }


 private:
  std::shared_ptr<network::NetworkCleanup> cleanup_;
};

}  // namespace

std::shared_ptr<HostNetworking> pod_host_networking(std::shared_ptr<network::NetworkCleanup> cleanup) {
  return std::make_shared<PodHostNetworking>(std::move(cleanup));
}

}  // namespace kelvo::shim::sandbox
