/*
 * Tests how the TAP egress program is attached to a device's ingress hook, from the netlink
 * message down to the frames it stops. The first tests load the real program but send the request
 * to a scripted peer, which shows its exact form and how a refusal is reported. The later ones go
 * through tap_with_filter(), which creates a TAP in a pod and attaches the program there; they
 * check what tc lists, how long the program lives, and which frames get past it to a redirect. The
 * qdisc has to exist before the filter, and the filter before any frame is written.
 */
#include "tap-filter/attach.hpp"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include "platform/fs/unique_fd.hpp"
#include "platform/rtnetlink/testing/scripted_peer.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/tap.hpp"
#include "tap-filter/tests/frames.hpp"

namespace kelvo::tap_filter {
namespace {

namespace asio = boost::asio;
namespace rtnetlink = platform::rtnetlink;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::fs::UniqueFd;
using platform::testing::PodNetns;
using namespace testing;

const bool isolated = platform::testing::isolate_test_network();

const std::uint32_t kAttachPod4 = v4(10, 0, 0, 5);

// Gives the pod an IPv4 address and leaves both optional values empty.
TapFilterConfig pod_config() { return TapFilterConfig(100, 100, kAttachPod4, std::nullopt, std::nullopt); }

// The kernel fills `info` up to `length` bytes. The id names the program system-wide, so it can be
// compared with tc's output and still be looked up after the descriptor is closed.
std::uint32_t program_id(int fd) {
  bpf_prog_info info{};
  __u32 length = sizeof(info);
  if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) throw std::runtime_error("program info");
  return info.id;
}

TEST(TapEgressAttach, SendsOneExclusiveDirectActionBpfFilterAtTheGivenPriority) {
  ASSERT_TRUE(isolated);
  rtnetlink::testing::ScriptedPeer peer({rtnetlink::testing::Answer::ack()});
  asio::io_context io;
  auto connection = rtnetlink::Connection::adopt(io.get_executor(), peer.take_client_end());
  ASSERT_TRUE(connection);
  auto filter = load(pod_config());
  ASSERT_TRUE(filter) << filter.error().to_string();
  // The loaded filter is moved into attach(), so anything needed from it has to be read before
  // this call.
  auto attached = platform::testing::run(io, attach(*connection, std::move(*filter), 9, 1));
  ASSERT_TRUE(attached) << attached.error().to_string();

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header.nlmsg_type, RTM_NEWTFILTER);
  EXPECT_EQ(request.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
  const auto header = request.family<tcmsg>();
  EXPECT_EQ(header.tcm_family, AF_UNSPEC);
  EXPECT_EQ(header.tcm_ifindex, 9);
  // A zero handle leaves the choice to the kernel.
  EXPECT_EQ(header.tcm_handle, 0u);
  EXPECT_EQ(header.tcm_parent, 0xffff0000u);
  // The priority sits in the upper 16 bits and the protocol, in network byte order, in the lower
  // ones. Priority 1 with ETH_P_ALL (3) gives 0x00010300 on a little-endian host.
  EXPECT_EQ(header.tcm_info, (1u << 16) | htons(ETH_P_ALL));
  ASSERT_EQ(request.attributes.size(), 2u);
  EXPECT_EQ(request.attributes[0].type, TCA_KIND);
  EXPECT_EQ(request.attributes[0].str(), "bpf");
  EXPECT_EQ(request.attributes[1].type, TCA_OPTIONS);
  const auto options = request.attributes[1].nested();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].type, TCA_BPF_FD);
  // The descriptor's number varies from run to run, so only its presence is checked.
  EXPECT_TRUE(options[0].u32().has_value());
  EXPECT_EQ(options[1].type, TCA_BPF_NAME);
  EXPECT_EQ(options[1].str(), "tap_egress");
  EXPECT_EQ(options[2].type, TCA_BPF_FLAGS);
  // With direct action the program's return value is itself the verdict on the packet, and no
  // separate action is needed.
  EXPECT_EQ(options[2].u32(), TCA_BPF_FLAG_ACT_DIRECT);
}

TEST(TapEgressAttach, AnErrorReplyIsTheFourthCase) {
  rtnetlink::testing::ScriptedPeer peer({rtnetlink::testing::Answer::error(EEXIST)});
  asio::io_context io;
  auto connection = rtnetlink::Connection::adopt(io.get_executor(), peer.take_client_end());
  ASSERT_TRUE(connection);
  auto filter = load(pod_config());
  ASSERT_TRUE(filter);
  auto attached = platform::testing::run(io, attach(*connection, std::move(*filter), 9, 1));
  ASSERT_FALSE(attached);
  // The kind tells a refused attach apart from other failures, and the text puts the step before
  // the kernel's errno message.
  EXPECT_EQ(attached.error().kind(), TapEgressError::Kind::Attach);
  EXPECT_EQ(attached.error().to_string(), "attaching the TAP egress classifier: File exists (os error 17)");
}

// A TAP device in `pod` with the classifier attached at priority 1 (after an
// ingress qdisc when `with_qdisc`); the program's id, or the error.
Result<std::uint32_t> tap_with_filter(const PodNetns& pod, const std::string& tap, bool with_qdisc) {
  asio::io_context io;
  auto create = [&tap]() -> Awaitable<Result<void>> { co_return shim::network::create_tap({}, tap, 0, 0); };
  // Creation is a trip into the namespace of its own, so that tc can add the qdisc before the
  // second trip attaches the filter.
  if (auto created = platform::testing::run(io, shim::network::run_in_netns(pod.path(), create)); !created) {
    return std::unexpected(created.error());
  }
  if (with_qdisc) pod.run({"tc", "qdisc", "add", "dev", tap, "ingress"});
  auto operation = [&tap]() -> Awaitable<Result<std::uint32_t>> {
    auto connection = rtnetlink::Connection::open(co_await asio::this_coro::executor);
    if (!connection) co_return std::unexpected(connection.error());
    auto filter = load(pod_config());
    // The loader has its own error type; the plain error inside it is what this function's result
    // can carry.
    if (!filter) co_return std::unexpected(filter.error().error());
    // Read while `filter` still owns the program, since the attach below moves it away.
    const auto id = program_id(filter->program_fd());
    auto attached =
        co_await attach(*connection, std::move(*filter), static_cast<int>(::if_nametoindex(tap.c_str())), 1);
    if (!attached) co_return std::unexpected(attached.error().error());
    co_return id;
  };
  return platform::testing::run(io, shim::network::run_in_netns(pod.path(), operation));
}

TEST(TapEgressAttach, ListedByTcAtPriorityOneAndFreedWithTheTap) {
  PodNetns pod;
  auto id = tap_with_filter(pod, "tap-filter0", true);
  ASSERT_TRUE(id) << id.error().to_string();
  const auto filters = nlohmann::json::parse(pod.run({"tc", "-j", "filter", "show", "dev", "tap-filter0", "ingress"}));
  // tc also lists an entry without options for the same filter, so the first entry that has them
  // is the one to check.
  const auto attached = std::ranges::find_if(filters, [](const auto& f) { return f.contains("options"); });
  ASSERT_NE(attached, filters.end()) << filters.dump();
  EXPECT_EQ(attached->at("kind"), "bpf");
  EXPECT_EQ(attached->at("pref"), 1);
  EXPECT_EQ(attached->at("protocol"), "all");
  EXPECT_EQ(attached->at("options").at("bpf_name"), "tap_egress");
  EXPECT_EQ(attached->at("options").at("direct-action"), true);
  EXPECT_EQ(attached->at("options").at("prog").at("id"), *id);

  // Nothing in user space holds the program: the filter alone keeps it.
  EXPECT_TRUE(platform::testing::bpf_program_exists(*id));
  // Deleting the device takes its qdisc and filter with it, and so the last reference to the
  // program.
  pod.run({"ip", "link", "del", "tap-filter0"});
  EXPECT_TRUE(platform::testing::bpf_program_freed(*id));
}

// A filter needs a qdisc to hang on, so the kernel refuses the request. Only the prefix is
// compared, which leaves the kernel's own wording open.
TEST(TapEgressAttach, FailsWithoutTheIngressQdisc) {
  PodNetns pod;
  auto id = tap_with_filter(pod, "tap-bare", false);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().to_string().starts_with("attaching the TAP egress classifier: ")) << id.error().to_string();
}

// Protocol 17 is UDP. The marker is plain text at the end of the payload, so a frame can be
// recognised without parsing its headers.
Bytes with_marker(std::string_view marker) {
  Bytes udp = ports(9999);
  udp.insert(udp.end(), marker.begin(), marker.end());
  return ipv4({kAttachPod4, v4(10, 0, 0, 1), 17}, udp);
}

// The tag goes after the two 6-byte MAC addresses, at offset 12, and pushes the original EtherType
// to offset 16. For VLAN 5 the inserted bytes are 81 00 00 05.
Bytes vlan_tagged(Bytes frame, std::uint16_t vlan) {
  const Bytes tag = {0x81, 0x00, static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan & 0xff)};
  frame.insert(frame.begin() + 12, tag.begin(), tag.end());
  return frame;
}

bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Plays the VM monitor on `tap`: writes `frames` behind a zero virtio-net
// header and reports which markers reach `peer` (a packet socket) before
// `last` does.
Result<std::vector<std::string>> markers_reaching(const std::string& tap, const std::string& peer,
                                                  const std::vector<Bytes>& frames,
                                                  const std::vector<std::string>& markers, std::string_view last) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) return std::unexpected(Error::from_errno("open /dev/net/tun", errno));
  if (const int err = platform::testing::attach_tap_queue(tun.get(), tap); err != 0) {
    return std::unexpected(Error::from_errno("attach", err));
  }
  // The listening socket is bound before the first write, so no frame can pass the peer
  // unobserved.
  UniqueFd packets(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_ALL);
  where.sll_ifindex = static_cast<int>(::if_nametoindex(peer.c_str()));
  if (!packets || ::bind(packets.get(), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
    return std::unexpected(Error::from_errno("packet socket", errno));
  }
  for (const auto& frame : frames) {
    // The TAP expects a 10-byte virtio-net header before each frame; all zeros asks for no
    // checksum or segmentation work.
    Bytes written(10, 0);
    written.insert(written.end(), frame.begin(), frame.end());
    // One write carries exactly one frame, so a short count is treated as a failure and not
    // continued.
    if (::write(tun.get(), written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
      return std::unexpected(Error::from_errno("write to the TAP", errno));
    }
  }
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{packets.get(), POLLIN, 0};
    // The short timeout brings the loop back to its deadline even when nothing arrives.
    if (::poll(&ready, 1, 100) != 1) continue;
    Bytes frame(2048);
    const ssize_t got = ::recv(packets.get(), frame.data(), frame.size(), 0);
    if (got <= 0) continue;
    frame.resize(static_cast<std::size_t>(got));
    // Markers are noted before the test for `last`, so `last` appears in the result when it is in
    // the list too. Unrelated traffic on the link matches nothing and is passed over.
    for (const auto& marker : markers) {
      if (contains(frame, marker)) seen.push_back(marker);
    }
    if (contains(frame, last)) return seen;
  }
  // Without `last` there is no telling whether earlier frames were stopped or just late, so
  // running out of time is an error and not an empty list.
  return std::unexpected(Error(std::string("never saw ") + std::string(last)));
}

TEST(TapEgressAttach, AVlanTaggedFrameNeverReachesThePodBehindTheRedirect) {
  PodNetns pod;
  const std::string tap = "tap-vlan";
  auto id = tap_with_filter(pod, tap, true);
  ASSERT_TRUE(id) << id.error().to_string();
  pod.run({"ip", "link", "add", "veth-pod", "type", "veth", "peer", "name", "veth-host"});
  // A veth pair carries frames only when both of its ends are up.
  for (const char* link : {"veth-pod", "veth-host", "tap-vlan"}) pod.run({"ip", "link", "set", link, "up"});
  // A value and mask of zero match any packet, so whatever the program at priority 1 lets through
  // is redirected at priority 2. A frame sent out of veth-pod arrives at veth-host, where the test
  // listens.
  pod.run({"tc",    "filter", "add", "dev", tap,      "ingress", "prio",   "2",        "protocol", "all",     "u32",
           "match", "u32",    "0",   "0",   "action", "mirred",  "egress", "redirect", "dev",      "veth-pod"});

  const std::vector<std::string> markers = {"vlan5-probe", "plain-probe"};
  asio::io_context io;
  auto operation = [&]() -> Awaitable<Result<std::vector<std::string>>> {
    // The tagged frame is written first, so the plain one arriving means the tagged one has had
    // its chance.
    co_return markers_reaching(tap, "veth-host",
                               {vlan_tagged(with_marker("vlan5-probe"), 5), with_marker("plain-probe")}, markers,
                               "plain-probe");
  };
  auto seen = platform::testing::run(io, shim::network::run_in_netns(pod.path(), operation));
  ASSERT_TRUE(seen) << seen.error().to_string();
  // The plain probe proves that the path works. Had the tag got through, the list would be
  // vlan5-probe followed by plain-probe.
  EXPECT_EQ(*seen, std::vector<std::string>{"plain-probe"});
}

}  // namespace
}  // namespace kelvo::tap_filter
