/*
 * Runs the whole network set-up against real pod namespaces and compares the outcome with what the
 * kernel then reports. A builder lays out links, addresses, routes and neighbours, set_up() runs
 * the set-up to its end, and the tests read back the returned record, the captured log, tc's
 * filters and the loaded program's globals. The pod has to be complete before set_up() is called,
 * since the record describes what the set-up found there. One pod is small and checked field by
 * field; the other has a route dump too large to hold whole.
 */
#include "shim/network/setup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/tests/pod_state.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::testing::PodNetns;
using platform::testing::PodNetworkBuilder;

// Initialised with the other globals, ahead of the test bodies; both tests assert the result
// before they touch a namespace.
const bool isolated = platform::testing::isolate_test_network();

constexpr const char* kTap = "tap-01234567";
constexpr const char* kPodMac = "02:00:00:00:00:05";
constexpr const char* kGatewayMac = "02:00:00:00:00:01";

// The I/O context lives for one set-up only, so nothing can still be running on it when the result
// is returned. The default rate of 100 is the figure behind the two DNS globals checked below.
Result<NetworkSetupResult> set_up(const PodNetns& pod, std::uint64_t dns_rate = 100) {
  asio::io_context io;
  return platform::testing::run(io, setup_network_in_netns(SetupArguments(kTap, pod.path(), 0, 0, dns_rate)));
}

nlohmann::json json_of(const PodNetns& pod, std::vector<std::string> argv) {
  return nlohmann::json::parse(pod.run(std::move(argv)));
}

// eth0 with 10.0.0.5/24 and fd00::5/64, default routes in the main table and
// again in table 100, permanent neighbours of both families.
void dual_stack(PodNetworkBuilder& pod) {
  // The two IPv6 default routes differ only in their table, which gives the set-up a duplicate to
  // fold into one. fe80::/64 is there to be left out and fe80::99/128 to be kept, so a filter that
  // dropped link-local destinations wholesale would show up in the route text.
  pod.veth("eth0", "h-eth0", kPodMac)
      .address("eth0", "10.0.0.5/24")
      .address("eth0", "fd00::5/64")
      .route({"default", "via", "10.0.0.1", "dev", "eth0"})
      .route6({"default", "via", "fe80::1", "dev", "eth0"})
      .route6({"default", "via", "fe80::1", "dev", "eth0", "table", "100"})
      .route6({"fe80::/64", "dev", "eth0"})
      .route6({"fe80::99/128", "dev", "eth0"})
      .permanent_neighbour("eth0", "10.0.0.1", kGatewayMac)
      .permanent_neighbour("eth0", "fe80::1", kGatewayMac)
      .host_route("10.0.0.5", "h-eth0");
}

// The routes dual_stack() gives the record, as routes_text() writes them.
constexpr std::string_view kDualStackRoutes =
    "0.0.0.0/0 via 10.0.0.1\n"
    "10.0.0.0/24 via 0.0.0.0\n"
    "10.0.0.5/32 via 0.0.0.0\n"
    "10.0.0.255/32 via 0.0.0.0\n"
    "::/0 via fe80::1\n"
    "fd00::/64 via ::\n"
    "fd00::5/128 via ::\n"
    "fe80::99/128 via ::";

std::string routes_text(const SandboxNetwork& network) {
  std::vector<std::string> lines;
  for (const auto& r : network.ipv4_routes) {
    lines.push_back(fmt::format("{}/{} via {}", r.destination.to_string(), r.prefix_len, r.gateway.to_string()));
  }
  for (const auto& r : network.ipv6_routes) {
    lines.push_back(fmt::format("{}/{} via {}", r.destination.to_string(), r.prefix_len, r.gateway.to_string()));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The classifiers on `dev`'s ingress hook, one line each: priority, kind,
// protocol, and what it does ("redirect stolen <target>" or the program's name).
std::vector<std::string> classifiers(const PodNetns& pod, const std::string& dev) {
  std::vector<std::string> lines;
  for (const auto& filter : json_of(pod, {"tc", "-j", "filter", "show", "dev", dev, "ingress"})) {
    // An entry without options gets an empty object, so it falls through to the last branch
    // instead of throwing.
    const auto options = filter.value("options", nlohmann::json::object());
    std::string does;
    if (options.contains("bpf_name")) {
      does = options.at("bpf_name").get<std::string>() + (options.value("direct-action", false) ? " da" : "");
    } else if (options.contains("actions")) {
      for (const auto& action : options.at("actions")) {
        does += fmt::format("{} {} {}", action.at("mirred_action").get<std::string>(),
                            action.at("control_action").at("type").get<std::string>(),
                            action.at("to_dev").get<std::string>());
      }
    } else {
      continue;  // the u32 hash table tc lists beside its entries
    }
    lines.push_back(fmt::format("{} {} {} {}", filter.at("pref").get<int>(), filter.at("kind").get<std::string>(),
                                filter.at("protocol").get<std::string>(), does));
  }
  return lines;
}

// The `.rodata` globals of program `id`, by name.
nlohmann::json rodata_of(std::uint32_t id) {
  using platform::testing::run_command;
  // Program and map ids are system-wide rather than per network namespace, so bpftool need not run
  // inside the pod.
  const auto program = nlohmann::json::parse(run_command({"bpftool", "-j", "prog", "show", "id", std::to_string(id)}));
  for (const auto& map_id : program.at("map_ids")) {
    const auto id_text = std::to_string(map_id.get<int>());
    const auto map = nlohmann::json::parse(run_command({"bpftool", "-j", "map", "show", "id", id_text}));
    // libbpf puts a prefix taken from the object's name before the section name, so only the
    // ending can be matched.
    if (!map.at("name").get<std::string>().ends_with(".rodata")) continue;
    const auto dump = nlohmann::json::parse(run_command({"bpftool", "-j", "map", "dump", "id", id_text}));
    nlohmann::json globals;
    // The section is a single map entry, which bpftool formats as a list of one-variable objects;
    // merging them lets a caller look a global up by name.
    for (const auto& variable : dump.at(0).at("formatted").at("value").at(".rodata")) globals.update(variable);
    return globals;
  }
  throw std::runtime_error("program has no .rodata map");
}

TEST(NetworkSetup, DualStackVethPodGivesTheRecordAndRedirectsThroughTheTap) {
  ASSERT_TRUE(isolated);
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  dual_stack(builder);
  // The odd MTU and the zero queue length differ from the veth defaults, so 1450 on the TAP and
  // 1000 on eth0 further down must come from the set-up.
  pod.run({"ip", "link", "set", "eth0", "mtu", "1450", "txqueuelen", "0"});

  platform::testing::LogCapture log;
  auto result = set_up(pod);
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<std::pair<platform::log::Level, std::string>> route_lines;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("ipv6 route") && line.target == "kelvo_sandbox_shim::network") {
      route_lines.emplace_back(line.level, line.message);
    }
  }
  using enum platform::log::Level;
  const auto logged = [&](platform::log::Level level, const char* message) {
    return std::ranges::count(route_lines, std::pair{level, std::string(message)});
  };
  // The default route is met twice, in the main table and in table 100, yet kDualStackRoutes holds
  // it once: duplicates are dropped after this line is logged.
  EXPECT_EQ(logged(Info, "ipv6 route collect: ::/0 via fe80::1"), 2);
  EXPECT_EQ(logged(Debug, "ipv6 route skip: fe80::/64 via ::"), 1);
  EXPECT_EQ(logged(Debug, "ipv6 route skip: ff00::/8 via ::"), 1);
  EXPECT_EQ(logged(Debug, "ipv6 route skip: ::1/128 via ::"), 1);
  const auto& network = result->network;
  EXPECT_EQ(network.tap_name, kTap);
  EXPECT_EQ(network.netns_path, pod.path());
  EXPECT_EQ(network.mac, (MacAddress{2, 0, 0, 0, 0, 5}));
  EXPECT_EQ(network.mtu, 1450u);
  EXPECT_EQ(network.ipv4, (PodIpv4{asio::ip::make_address_v4("10.0.0.5"), 24, PodIpv4::Source::Eth0}));
  EXPECT_EQ(network.ipv6, (PodIpv6{asio::ip::make_address_v6("fd00::5"), 64}));
  EXPECT_EQ(routes_text(network), kDualStackRoutes);
  const MacAddress gateway_mac{2, 0, 0, 0, 0, 1};
  EXPECT_EQ(network.ipv4_neighbours, (std::vector{Ipv4Neighbour{asio::ip::make_address_v4("10.0.0.1"), gateway_mac}}));
  EXPECT_EQ(network.ipv6_neighbours, (std::vector{Ipv6Neighbour{asio::ip::make_address_v6("fe80::1"), gateway_mac}}));
  EXPECT_TRUE(network.host_veths.empty());
  // The index of the veth's host end is returned beside the record, whose own host_veths list
  // stays empty.
  EXPECT_EQ(result->host_veth_indexes,
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(PodNetworkBuilder::host_index("h-eth0"))}));

  const auto tap = json_of(pod, {"ip", "-j", "link", "show", kTap}).at(0);
  EXPECT_EQ(tap.at("address"), kPodMac);
  EXPECT_EQ(tap.at("mtu"), 1450);
  EXPECT_TRUE(std::ranges::count(tap.at("flags"), "UP"));
  EXPECT_EQ(json_of(pod, {"ip", "-j", "link", "show", "eth0"}).at(0).at("txqlen"), 1000);

  // 49152 (0xC000) is the priority the kernel gives the first filter on a hook when the request
  // names none.
  EXPECT_EQ(classifiers(pod, "eth0"), (std::vector<std::string>{"49152 u32 all redirect stolen tap-01234567"}));
  // Lower priorities run first, so the program at 1 judges a frame before the redirect at 4 can
  // take it out of the hook.
  EXPECT_EQ(classifiers(pod, kTap),
            (std::vector<std::string>{"1 bpf all tap_egress da", "4 u32 all redirect stolen eth0"}));

  const auto globals = rodata_of(testing::program_on(pod, kTap));
  EXPECT_EQ(globals.at("tf_has_v4"), 1);
  EXPECT_EQ(globals.at("tf_pod_v4"), 0x0a000005);
  EXPECT_EQ(globals.at("tf_has_v6"), 1);
  EXPECT_EQ(globals.at("tf_pod_v6"), "0xfd000000000000000000000000000005");
  EXPECT_EQ(globals.at("tf_has_gw6"), 1);
  EXPECT_EQ(globals.at("tf_gw_v6"), "0xfe800000000000000000000000000001");
  // At 100 queries a second the interval is 1,000,000,000 / 100 = 10,000,000 ns, and the burst is
  // 100 such intervals, one full second.
  EXPECT_EQ(globals.at("tf_dns_interval_ns"), 10'000'000);
  EXPECT_EQ(globals.at("tf_dns_burst_ns"), 1'000'000'000);
}

TEST(NetworkSetup, ARouteDumpLargerThanAnyReplyHeldWholeIsStreamedAndOnlyTheKeptRoutesStored) {
  ASSERT_TRUE(isolated);
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  dual_stack(builder);
  // 8000 routes of 160 next hops each dump as about 20 MiB of messages, more
  // than a reply collected whole may bring. Their destinations are loopback
  // addresses, which the record leaves out, so none of it is kept.
  std::string hops;
  for (int host = 10; host < 170; ++host) hops += fmt::format(" nexthop via 10.0.0.{}", host);
  std::string batch;
  for (int i = 0; i < 8000; ++i) batch += fmt::format("route add 127.8.{}.{}/32 table 200{}\n", i / 256, i % 256, hops);
  // mkstemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char batch_path[] = "/tmp/kelvo-routes-XXXXXX";
  const int fd = ::mkstemp(batch_path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(platform::fs::write_file(batch_path, batch));
  // One ip process reads the whole batch, which spares starting 8000 of them.
  pod.run({"ip", "-batch", batch_path});
  std::filesystem::remove(batch_path);

  auto result = set_up(pod);
  ASSERT_TRUE(result) << result.error().to_string();
  // The same text as for the small pod shows both that the bulk was filtered out and that the
  // routes worth keeping survived among it.
  EXPECT_EQ(routes_text(result->network), kDualStackRoutes);
}

}  // namespace
}  // namespace kelvo::shim::network
