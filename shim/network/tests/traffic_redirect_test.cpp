/*
 * Drives the network setup end to end in a scratch pod that has an IPv6 eth0 and an IPv4 v4if0.
 * The test runs the setup, compares its result, log line and tc filters with what is expected, and
 * then plays the guest by writing marked frames into the TAP device. Each marker must turn up on
 * the host end of one veth and stay off the other. A last frame goes the opposite way, from the
 * host end of eth0 to the TAP device.
 */
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/packet_io.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/setup.hpp"
#include "tap-filter/tests/frames.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using platform::Awaitable;
using platform::Result;
using platform::fs::UniqueFd;
using platform::testing::PodNetns;
using platform::testing::PodNetworkBuilder;
using namespace tap_filter::testing;

// Initialised at namespace scope so that the isolation is in place before a test body runs; the
// test asserts it before it creates any link.
const bool isolated_redirect = platform::testing::isolate_test_network();

// Given to the setup as the device to use and to attach_to_tap as the device to open, so both must
// see the same name.
constexpr const char* kRedirectTap = "tap-v4if0001";

// Works on its own copy of the frame and only appends: no length field or checksum inside `frame`
// is adjusted. An outer header has to be built around the result, as the IPv4 and IPv6 cases do
// with udp().
Bytes with_marker(Bytes frame, std::string_view marker) {
  frame.insert(frame.end(), marker.begin(), marker.end());
  return frame;
}

// A UDP datagram start to port 9999 with `marker` as its payload.
Bytes udp(std::string_view marker) { return with_marker(ports(9999), marker); }

// The ARP body is 28 bytes and its sender hardware address, 02:00:00:00:00:06, is the one the test
// gives v4if0.
Bytes arp_request(std::string_view marker) {
  // Ethernet/IPv4, request, from 10.1.2.3 for 10.1.0.1; the marker rides as trailing padding.
  Bytes arp = {0, 1, 0x08, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 6, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 10, 1, 0, 1};
  return with_marker(ethernet(0x0806, arp), marker);
}

// The guest's side of the TAP device, attached inside the pod.
UniqueFd attach_to_tap(const PodNetns& pod) {
  asio::io_context io;
  auto attach = []() -> Awaitable<Result<UniqueFd>> {
    // Opened inside the coroutine because a tun descriptor belongs to the network namespace it was
    // opened in; opened outside, it would not find the pod's device.
    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!tun || platform::testing::attach_tap_queue(tun.get(), kRedirectTap) != 0) {
      co_return std::unexpected(platform::Error("attaching to the TAP device"));
    }
    co_return tun;
  };
  // A failed attach makes value() throw, which ends the test at this point.
  return platform::testing::run(io, network::run_in_netns(pod.path(), attach)).value();
}

// Reduces each ingress filter to one line: a BPF filter gives "1 tap_egress", a redirecting one "2
// ip to v4if0". Entries with neither are skipped, and the order is the one tc prints.
std::vector<std::string> redirect_classifiers(const PodNetns& pod, const std::string& dev) {
  std::vector<std::string> lines;
  for (const auto& filter : nlohmann::json::parse(pod.run({"tc", "-j", "filter", "show", "dev", dev, "ingress"}))) {
    // The empty default lets the lookups below run on entries that carry no options.
    const auto options = filter.value("options", nlohmann::json::object());
    if (options.contains("bpf_name")) {
      lines.push_back(fmt::format("{} {}", filter.at("pref").get<int>(), options.at("bpf_name").get<std::string>()));
    } else if (options.contains("actions")) {
      lines.push_back(fmt::format("{} {} to {}", filter.at("pref").get<int>(), filter.at("protocol").get<std::string>(),
                                  options.at("actions").at(0).at("to_dev").get<std::string>()));
    }
  }
  return lines;
}

TEST(TrafficRedirect, Ipv6OnlyPodSendsIpv4AndArpThroughV4if0AndTheRestThroughEth0) {
  ASSERT_TRUE(isolated_redirect);
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  builder.veth("eth0", "h-eth0", "02:00:00:00:00:05")
      .address("eth0", "fd00::5/64")
      .veth("v4if0", "h-v4if0", "02:00:00:00:00:06")
      .address("v4if0", "10.1.2.3/22");
  // Starts from a queue length of 0, so that the 1000 checked after the setup can only come from
  // the setup.
  pod.run({"ip", "link", "set", "v4if0", "txqueuelen", "0"});

  platform::testing::LogCapture log;
  asio::io_context io;
  auto result = platform::testing::run(io, setup_network_in_netns(SetupArguments(kRedirectTap, pod.path(), 0, 0, 100)));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto lines = log.lines();
  const auto info = std::ranges::find(lines, "v4if0 found: IPv4 egress via 10.1.2.3/22",
                                      &platform::testing::LogCapture::Line::message);
  ASSERT_NE(info, lines.end());
  EXPECT_EQ(info->level, platform::log::Level::Info);
  EXPECT_EQ(info->target, "kelvo_sandbox_shim::network");
  // The order counts: eth0's host peer comes first, then v4if0's.
  EXPECT_EQ(result->host_veth_indexes,
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(PodNetworkBuilder::host_index("h-eth0")),
                                        static_cast<std::uint32_t>(PodNetworkBuilder::host_index("h-v4if0"))}));
  EXPECT_EQ(result->network.ipv4,
            (PodIpv4{asio::ip::make_address_v4("10.1.2.3"), 22, PodIpv4::Source::V4if0}));
  EXPECT_EQ(nlohmann::json::parse(pod.run({"ip", "-j", "link", "show", "v4if0"})).at(0).at("txqlen"), 1000);

  // tc tries lower preferences first, so IPv4 and ARP must be taken at 2 and 3 before the
  // catch-all at 4 sends what is left to eth0.
  EXPECT_EQ(redirect_classifiers(pod, kRedirectTap),
            (std::vector<std::string>{"1 tap_egress", "2 ip to v4if0", "3 arp to v4if0", "4 all to eth0"}));
  // The way back needs no split by protocol: whatever arrives on either interface goes to the TAP
  // device.
  EXPECT_EQ(redirect_classifiers(pod, "eth0"),
            (std::vector<std::string>{fmt::format("49152 all to {}", kRedirectTap)}));
  EXPECT_EQ(redirect_classifiers(pod, "v4if0"),
            (std::vector<std::string>{fmt::format("49152 all to {}", kRedirectTap)}));

  const auto tap = attach_to_tap(pod);
  // Both packet sockets are open before the first frame is written; a socket opened later would
  // miss it.
  const auto eth0_peer = platform::testing::packet_socket("h-eth0");
  const auto v4if0_peer = platform::testing::packet_socket("h-v4if0");
  struct Case {
    const char* marker;
    Bytes frame;
    int leaves_on;
    int not_on;
  };
  const Case cases[] = {
      {"mark-ipv4", ipv4({v4(10, 1, 2, 3), v4(10, 1, 0, 9), 17}, udp("mark-ipv4")),
       v4if0_peer.get(), eth0_peer.get()},
      {"mark-arp", arp_request("mark-arp"), v4if0_peer.get(), eth0_peer.get()},
      {"mark-ipv6",
       ipv6({v6(0xfd00ull << 48, 5), v6(0xfd00ull << 48, 9), 17}, udp("mark-ipv6")),
       eth0_peer.get(), v4if0_peer.get()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::testing::write_to_tap(tap.get(), c.frame)) << c.marker;
    EXPECT_TRUE(platform::testing::receives_marker(c.leaves_on, c.marker, std::chrono::seconds(5))) << c.marker;
    // Checked after the frame has been looked for on its proper link, so a short wait is enough to
    // show that no copy went the other way.
    EXPECT_FALSE(platform::testing::receives_marker(c.not_on, c.marker, std::chrono::milliseconds(100))) << c.marker;
  }

  // Source and destination are swapped against the outgoing IPv6 case: fd00::9 now sends to the
  // pod's fd00::5.
  const auto inbound = ipv6({v6(0xfd00ull << 48, 9), v6(0xfd00ull << 48, 5), 17}, udp("mark-inbound"));
  ASSERT_TRUE(platform::testing::send_frame(eth0_peer.get(), inbound));
  EXPECT_TRUE(platform::testing::receives_marker(tap.get(), "mark-inbound", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kelvo::shim::network
