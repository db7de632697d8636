#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent.pb.h"
#include "shared-types/host_paths.hpp"
#include "shim/network/sandbox_network.hpp"
#include "shim/sandbox/created_sandbox.hpp"
#include "shim/sandbox/instance_metadata.hpp"

// The guest agent's SetupSandbox request: the pod's network identity, DNS,
// host entries, cgroup limits, sysctls and scratch volumes.
namespace kelvo::shim::sandbox {

// Where the composition reads the host: its paths (kubelet's pod directory,
// the cgroup tree), the pool its file reads run on, the metadata service.
struct SetupSources {
  SetupSources(shared_types::HostPaths host_paths, platform::async::BlockingPool& blocking_pool,
               InstanceMetadataFactory metadata_factory)
      : paths(std::move(host_paths)), pool(&blocking_pool), metadata(std::move(metadata_factory)) {}

  shared_types::HostPaths paths;
  platform::async::BlockingPool* pool;
  InstanceMetadataFactory metadata;
};

// The request for the sandbox `sandbox` with the network record `network`
// (none for a network-isolated pod). Fails, with the text StartSandbox
// returns, on an invalid `guest-netns` or `interface-name` annotation, a
// malformed task-volumes annotation, or a pod with both emptyDir and task
// volumes; anything else that cannot be read leaves its fields unset.
platform::Awaitable<platform::Result<qiz::sandboxruntime::SetupSandboxRequest>> compose_setup_request(
    const CreatedSandbox& sandbox, const network::SandboxNetwork* network, const SetupSources& sources);

// The cgroup v2 CPU weight of CRI CPU shares: 0 (none) below 1, at most 10000.
std::uint64_t cpu_weight_from_shares(std::int64_t shares);

// The VPC's DNS resolver for its IPv4 CIDR block "a.b.c.d/n": the block's
// address plus 2; none when that passes 255.255.255.255 or the text is no address.
std::optional<boost::asio::ip::address_v4> vpc_resolver_of(std::string_view cidr_block);

}  // namespace kelvo::shim::sandbox
