/*
 * Composes the one message that tells the guest agent how to set up the pod, from the pod
 * configuration, the network record, the instance metadata service and files on the host.
 * compose_setup_request fills it field group by field group. Blocking file reads are sent to the
 * pool, and what cannot be read there falls back to a default. Annotations are stricter: a bad one
 * that would change the guest's network or volumes ends the composition with an error, while bad
 * host entries are only logged and left out.
 */
#include "shim/sandbox/setup_request.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "annotations/network.hpp"
#include "platform/log/logger.hpp"
#include "annotations/keys.hpp"
#include "shared-types/unicode.hpp"
#include "shim/sandbox/emptydir.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/pod_cgroup.hpp"
#include "annotations/rnq.hpp"
#include "shim/vm/launch/request_bodies.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sr = qiz::sandboxruntime;
using platform::Awaitable;
using platform::Error;
using platform::Result;

constexpr std::string_view kDefaultInterface = "eth0";
// The top of the CPU shares range, which maps to the top of the cgroup v2 weight range below.
constexpr std::int64_t kMaxShares = 262144;
constexpr std::uint64_t kMaxWeight = 10000;

Error start_error(std::string_view text) { return Error(fmt::format("StartSandbox: {}", text)); }

// The view points into the configuration's own map, so it must not outlive `config`. An annotation
// that is present but empty comes back as an empty view, not as none.
std::optional<std::string_view> annotation(const runtime::v1::PodSandboxConfig& config, const std::string& key) {
  const auto found = config.annotations().find(key);
  if (found == config.annotations().end()) return std::nullopt;
  return std::string_view(found->second);
}

Result<std::string> interface_name(const runtime::v1::PodSandboxConfig& config) {
  const std::string key = annotations::annotation_key("interface-name");
  const auto value = annotation(config, key);
  // An empty value counts as absent. Only a non-empty name is validated, and a refused one fails
  // the start instead of falling back to the default.
  if (!value || value->empty()) return std::string(kDefaultInterface);
  if (auto refused = annotations::validate_interface_name(*value)) {
    return std::unexpected(start_error(fmt::format("invalid {} annotation: {}", key, refused->reason)));
  }
  return std::string(*value);
}

// One template serves both address families: the IPv4 and IPv6 records only need the same member
// names.
template <class Route>
void add_route(google::protobuf::RepeatedPtrField<sr::Route>& routes, const Route& entry) {
  auto& route = *routes.Add();
  route.set_destination(entry.destination.to_string());
  route.set_gateway(entry.gateway.to_string());
  route.set_prefix_length(entry.prefix_len);
}

template <class Neighbour>
void add_neighbour(google::protobuf::RepeatedPtrField<sr::Neighbor>& neighbours, const Neighbour& entry) {
  auto& neighbour = *neighbours.Add();
  neighbour.set_ip_address(entry.address.to_string());
  neighbour.set_mac_address(vm::launch::mac_text(entry.mac));
}

void set_network_fields(sr::SetupSandboxRequest& request, const network::SandboxNetwork& network) {
  if (network.ipv4) {
    request.mutable_ipv4_address()->set_address(network.ipv4->address.to_string());
    request.mutable_ipv4_address()->set_prefix_length(network.ipv4->prefix_len);
  }
  // MTU, IPv4 routes and IPv4 neighbours are sent even when there is no IPv4 address, unlike their
  // IPv6 counterparts.
  request.set_mtu(network.mtu);
  for (const auto& route : network.ipv4_routes) add_route(*request.mutable_ipv4_routes(), route);
  for (const auto& neighbour : network.ipv4_neighbours) add_neighbour(*request.mutable_ipv4_neighbors(), neighbour);
  // Without an IPv6 address the guest gets no IPv6 routes or neighbours either.
  if (!network.ipv6) return;
  request.mutable_ipv6_address()->set_address(network.ipv6->address.to_string());
  request.mutable_ipv6_address()->set_prefix_length(network.ipv6->prefix_len);
  for (const auto& route : network.ipv6_routes) add_route(*request.mutable_ipv6_routes(), route);
  for (const auto& neighbour : network.ipv6_neighbours) add_neighbour(*request.mutable_ipv6_neighbors(), neighbour);
}

// The resolver of the host's VPC; none, silently, when the metadata does not tell it.
Awaitable<std::optional<boost::asio::ip::address_v4>> vpc_dns_resolver(const InstanceMetadataFactory& factory) {
  // Two lookups in a row: the first tells the MAC address, which is part of the path of the
  // second. The answers are trimmed, since stray white space would spoil that path and the address
  // parsing.
  const auto client = factory();
  auto mac = co_await client->get("/latest/meta-data/mac");
  if (!mac) co_return std::nullopt;
  auto block = co_await client->get(fmt::format("/latest/meta-data/network/interfaces/macs/{}/vpc-ipv4-cidr-block",
                                                shared_types::trim_white_space(*mac)));
  if (!block) co_return std::nullopt;
  co_return vpc_resolver_of(shared_types::trim_white_space(*block));
}

void set_host_entries(sr::SetupSandboxRequest& request, const runtime::v1::PodSandboxConfig& config) {
  const auto value = annotation(config, annotations::rnq_host_entries_key());
  if (!value) return;
  auto entries = annotations::parse_host_entries(*value);
  // A malformed list is dropped as a whole, so the guest never gets part of it, and the start goes
  // on.
  if (!entries) {
    log::warn(kShimLogTarget, "StartSandbox: malformed host-entries annotation, skipping: {}",
              entries.error().to_string());
    return;
  }
  for (auto& entry : *entries) {
    auto& host = *request.add_host_entries();
    host.set_ip_address(std::move(entry.ip));
    for (auto& name : entry.hostnames) host.add_hostnames(std::move(name));
  }
}

// The cgroup values the configuration leaves out, read from the pod's cgroup.
struct PodCgroupValues {
  // Also stays empty when the configuration already gave a limit and the file was not read.
  std::optional<std::int64_t> pids_max;
  std::optional<std::int64_t> memory_low;
  std::optional<std::int64_t> memory_swap_max;
};

// Reads files and so blocks; it is meant for the pool, not for the coroutine's own thread.
PodCgroupValues read_pod_cgroup(const shared_types::HostPaths& paths, const std::string& parent, bool read_pids) {
  PodCgroupValues values;
  if (read_pids) values.pids_max = read_cgroup_value(paths, parent, "pids.max");
  values.memory_low = read_cgroup_value(paths, parent, "memory.low");
  values.memory_swap_max = read_cgroup_value(paths, parent, "memory.swap.max");
  return values;
}

// Negative CRI values travel as their two's-complement pattern.
std::uint64_t wire(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Copies what the CRI configuration states and fills the rest from the pod's cgroup. Without a
// resources section the memory limit and the CPU fields stay unset, but the three cgroup values
// are still written.
Awaitable<void> set_linux_fields(sr::SetupSandboxRequest& request, const runtime::v1::LinuxPodSandboxConfig& linux,
                                 const SetupSources& sources) {
  request.mutable_sysctls()->insert(linux.sysctls().begin(), linux.sysctls().end());
  request.set_cgroup_parent(linux.cgroup_parent());
  log::info(kShimLogTarget, "StartSandbox: linux.cgroup_parent={} sysctls={}", linux.cgroup_parent(),
            linux.sysctls().size());
  // A "pids.max" in the configuration's unified map wins over the cgroup file; the file is read
  // only while this is empty.
  std::optional<std::int64_t> unified_pids;
  if (linux.has_resources()) {
    const auto& resources = linux.resources();
    request.set_memory_limit_in_bytes(wire(resources.memory_limit_in_bytes()));
    request.set_cpu_quota(wire(resources.cpu_quota()));
    request.set_cpu_period(wire(resources.cpu_period()));
    request.set_cpu_weight(cpu_weight_from_shares(resources.cpu_shares()));
    if (const auto found = resources.unified().find("pids.max"); found != resources.unified().end()) {
      unified_pids = parse_trimmed_i64(found->second);
    }
  }
  // Captures copies, so the read on the pool does not depend on the request or the configuration.
  auto read = [paths = sources.paths, parent = linux.cgroup_parent(), read_pids = !unified_pids] {
    return read_pod_cgroup(paths, parent, read_pids);
  };
  const auto read_values = co_await sources.pool->run(std::move(read));
  // A read that failed leaves every value at its default.
  const PodCgroupValues values = read_values ? *read_values : PodCgroupValues();
  // The configuration comes first, then the file, then 0. With "pids.max" given as "512" the
  // request carries 512 and the file is not opened; with neither source it carries 0.
  request.set_pids_max(wire(unified_pids.value_or(values.pids_max.value_or(0))));
  request.set_memory_low(wire(values.memory_low.value_or(0)));
  // A missing swap limit is sent as the largest 64-bit value, not as 0, because 0 in cgroup v2
  // allows no swap at all. It is the same bit pattern that wire() gives for -1.
  request.set_memory_swap_max(values.memory_swap_max ? wire(*values.memory_swap_max)
                                                     : std::numeric_limits<std::uint64_t>::max());
}

// What one pass over the pod's directory on the host finds; a default-constructed one stands for
// no emptyDir volumes.
struct EmptyDirScan {
  std::optional<std::uint32_t> fsgroup;
  std::vector<sr::EmptyDirVolume> volumes;
};

Awaitable<EmptyDirScan> scan_emptydir(const runtime::v1::PodSandboxConfig& config, const SetupSources& sources) {
  // The host directory is looked up by pod uid, so without a uid there is nothing to scan.
  if (config.metadata().uid().empty()) co_return EmptyDirScan{};
  auto scan = [paths = sources.paths, uid = config.metadata().uid()] {
    return EmptyDirScan{find_emptydir_fsgroup(paths, uid), list_emptydir_volumes(paths, uid)};
  };
  auto scanned = co_await sources.pool->run(std::move(scan));
  // A scan that did not complete counts as finding nothing and does not fail the start.
  co_return scanned ? std::move(*scanned) : EmptyDirScan{};
}

// An absent annotation gives an empty list; only one that is present and cannot be parsed is an
// error.
Result<std::vector<annotations::TaskVolumeEntry>> task_volumes(const runtime::v1::PodSandboxConfig& config) {
  const std::string key = annotations::rnq_task_volumes_key();
  const auto value = annotation(config, key);
  if (!value) return std::vector<annotations::TaskVolumeEntry>{};
  auto entries = annotations::parse_task_volumes(*value);
  if (!entries) {
    return std::unexpected(start_error(fmt::format("malformed {} annotation: {}", key, entries.error().to_string())));
  }
  for (const auto& entry : *entries) {
    log::debug(kShimLogTarget, "RNQ task volume: name={} guest_path={}", entry.name, entry.guest_path);
  }
  return entries;
}

}  // namespace

std::uint64_t cpu_weight_from_shares(std::int64_t shares) {
  if (shares < 1) return 0;
  // The formula gives 10000 at exactly 262144 as well; returning here caps larger values and keeps
  // the multiplication below far from overflow.
  if (shares >= kMaxShares) return kMaxWeight;
  // Raises 1 to 2, the bottom of the range; the unsigned subtraction below would otherwise wrap
  // round.
  const auto clamped = static_cast<std::uint64_t>(std::max<std::int64_t>(shares, 2));
  // Maps 2..262144 linearly onto 1..10000, rounding down. For 1024 shares: 1022 * 9999 / 262142 is
  // 38, plus 1 gives a weight of 39. For 2 shares the weight is 1.
  return 1 + ((clamped - 2) * (kMaxWeight - 1)) / (static_cast<std::uint64_t>(kMaxShares) - 2);
}

std::optional<boost::asio::ip::address_v4> vpc_resolver_of(std::string_view cidr_block) {
  const std::string address(cidr_block.substr(0, cidr_block.find('/')));
  boost::system::error_code error;
  const auto network = boost::asio::ip::make_address_v4(address, error);
  if (error) return std::nullopt;
  const std::uint32_t base = network.to_uint();
  // Tested before the addition, which would wrap to an address near 0.0.0.0.
  if (base > std::numeric_limits<std::uint32_t>::max() - 2) return std::nullopt;
  return boost::asio::ip::address_v4(base + 2);
}

Awaitable<Result<sr::SetupSandboxRequest>> compose_setup_request(const CreatedSandbox& sandbox,
                                                                 const network::SandboxNetwork* network,
                                                                 const SetupSources& sources) {
  const auto& config = sandbox.config;
  sr::SetupSandboxRequest request;
  request.set_network_isolated(sandbox.network_isolated);

  auto guest_netns =
      annotations::parse_bool_annotation("guest-netns", annotation(config, annotations::annotation_key("guest-netns")));
  // The annotations that can refuse the start are checked ahead of the metadata lookups and file
  // reads, except the task volumes, which are parsed near the end.
  if (!guest_netns) co_return std::unexpected(start_error(guest_netns.error().to_string()));
  request.set_guest_netns(*guest_netns);
  auto interface = interface_name(config);
  if (!interface) co_return std::unexpected(std::move(interface.error()));
  request.set_interface_name(*interface);
  log::info(kShimLogTarget, "StartSandbox: enable_guest_netns={} interface_name={}", *guest_netns, *interface);

  if (network) {
    set_network_fields(request, *network);
    // Sent in a field of its own, next to the pod's DNS servers and not in place of them. Finding
    // no resolver only leaves the field unset. An isolated pod has no network record and skips the
    // lookup.
    if (const auto resolver = co_await vpc_dns_resolver(sources.metadata)) {
      log::info(kShimLogTarget, "StartSandbox: VPC DNS resolver={}", resolver->to_string());
      request.set_dns_resolver(resolver->to_string());
    }
  }

  if (config.has_dns_config()) {
    const auto& dns = config.dns_config();
    request.mutable_dns_servers()->CopyFrom(dns.servers());
    request.mutable_dns_searches()->CopyFrom(dns.searches());
    request.mutable_dns_options()->CopyFrom(dns.options());
  }
  request.set_hostname(config.hostname());
  set_host_entries(request, config);
  // Without a linux section no cgroup field is written, not even the swap default.
  if (config.has_linux()) co_await set_linux_fields(request, config.linux(), sources);

  EmptyDirScan emptydir = co_await scan_emptydir(config, sources);
  // Independent of the volume list: a group that was found is sent even if no volume is listed.
  if (emptydir.fsgroup) {
    log::info(kShimLogTarget, "StartSandbox: emptyDir fsgroup={}", *emptydir.fsgroup);
    request.set_empty_dir_fs_group(*emptydir.fsgroup);
  }
  auto tasks = task_volumes(config);
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));

  // Refused before either list is written, so the branches below fill at most one of the two
  // volume messages.
  if (!emptydir.volumes.empty() && !tasks->empty()) {
    co_return std::unexpected(Error("StartSandbox: sandbox has both kubelet emptyDir and RNQ task volumes"));
  }
  if (!emptydir.volumes.empty()) {
    log::info(kShimLogTarget, "StartSandbox: emptydir_volumes={}", emptydir.volumes.size());
    for (auto& volume : emptydir.volumes) *request.mutable_empty_dir_volumes()->add_volumes() = std::move(volume);
  } else if (!tasks->empty()) {
    log::info(kShimLogTarget, "StartSandbox: rnq_task_volumes={}", tasks->size());
    // The guest path is what travels in the name field; the annotation's own volume name appears
    // only in the debug log.
    for (auto& volume : *tasks) request.mutable_task_volumes()->add_volumes()->set_name(std::move(volume.guest_path));
  }
  co_return request;
}

}  // namespace kelvo::shim::sandbox
