/*
 * Covers the two halves of making a TAP device: create_tap(), which makes a persistent device
 * through /dev/net/tun, and configure_tap(), which sets its MAC, state and MTU over netlink.
 * Creation and attaching run inside a real pod namespace through inside(), and the result is read
 * back with ip. Configuration is tested once against the kernel for its effect and then against a
 * scripted peer for the exact messages, their order and the point where it stops. A device has to
 * be created before it can be configured or attached to.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

#include "platform/rtnetlink/testing/scripted_peer.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/tap.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
namespace rtnetlink = platform::rtnetlink;
using platform::Awaitable;
using platform::Result;
using platform::testing::PodNetns;
using rtnetlink::testing::Answer;
using rtnetlink::testing::ScriptedPeer;

const bool isolated_tap = platform::testing::isolate_test_network();

// Neither id is root's and the two differ, so a swap of owner and group would be noticed.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;

// Runs `work` (a plain function) inside `pod` on the namespace runner.
template <class Work>
auto inside(const PodNetns& pod, Work work) {
  using R = decltype(work());
  // The coroutine refers to `work` on this stack frame. That holds because run() returns only once
  // the operation has given its result.
  asio::io_context io;
  auto operation = [&work]() -> Awaitable<R> { co_return work(); };
  return platform::testing::run(io, network::run_in_netns(pod.path(), operation));
}

// The default paths lead to the real device node; a test passes others to make the open fail.
Result<void> create(const PodNetns& pod, std::string name, const shared_types::HostPaths& paths = {}) {
  return inside(pod, [&] { return create_tap(paths, name, kOwner, kGroup); });
}

// The -d flag is what makes ip print linkinfo, where the TAP's own settings are found.
nlohmann::json link(const PodNetns& pod, const std::string& name) {
  return nlohmann::json::parse(pod.run({"ip", "-d", "-j", "link", "show", name})).at(0);
}

TEST(TapDevice, IsAPersistentTapWithVirtioHeadersOwnedByTheGivenUserAndDown) {
  ASSERT_TRUE(isolated_tap);
  PodNetns pod;
  // Four characters and eleven digits make 15 bytes, the longest name that fits.
  const std::string fifteen = "tap-0123456789a";
  auto created = create(pod, fifteen);
  ASSERT_TRUE(created) << created.error().to_string();
  const auto device = link(pod, fifteen);
  const auto& info = device.at("linkinfo").at("info_data");
  EXPECT_EQ(device.at("linkinfo").at("info_kind"), "tun");
  EXPECT_EQ(info.at("type"), "tap");
  // Without the packet-information prefix and with the virtio-net header, what a reader gets is
  // that header followed directly by the Ethernet frame.
  EXPECT_EQ(info.at("pi"), false);
  EXPECT_EQ(info.at("vnet_hdr"), true);
  // Persistence keeps the device alive after the descriptor that created it is closed; otherwise
  // there would be nothing to list here.
  EXPECT_EQ(info.at("persist"), true);
  EXPECT_EQ(info.at("user"), kOwner);
  EXPECT_EQ(info.at("group"), kGroup);
  // Creation leaves the device down; bringing it up belongs to configure_tap().
  EXPECT_EQ(device.at("operstate"), "DOWN");
  EXPECT_FALSE(std::ranges::count(device.at("flags"), "UP"));
}

TEST(TapDevice, RefusesA16ByteNameAndReportsAMissingDeviceNode) {
  PodNetns pod;
  auto too_long = create(pod, "tap-0123456789ab");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(),
            "failed to create TAP device: name too long (16 bytes, max 15): tap-0123456789ab");

  // Capture starts after the refused name, so the one line expected below belongs to the failed
  // open alone.
  platform::testing::LogCapture log;
  // This tree has no device node in it, yet the error and the log line still speak of /dev/net/tun
  // and not of the tree's own path.
  platform::testing::HostTree host;
  auto no_node = create(pod, "tap-0", host.paths());
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().to_string(),
            "failed to create TAP device: open /dev/net/tun: No such file or directory (os error 2)");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::log::Level::Error);
  EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::network");
  EXPECT_EQ(lines[0].message, "create_tap: failed to open /dev/net/tun: No such file or directory (os error 2)");
  // Covers both attempts above: neither may leave a device behind.
  EXPECT_EQ(pod.run({"ip", "-j", "link", "show", "type", "tun"}), "[]\n");
}

// Attaches to `name` as a thread whose ids are `uid`/`gid` only (raw
// syscalls change the calling thread alone); 0 or the errno. The device node
// is opened before the ids change: here it is root's alone, and the kernel
// checks the owner at TUNSETIFF.
int attach_as(const std::string& name, uid_t uid, gid_t gid) {
  int result = 0;
  // The changed ids end with this thread, and joining it before the return makes `result` ready to
  // read.
  std::thread([&] {
    platform::fs::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    // The group has to change first, since a thread that has given up uid 0 may no longer set its
    // gid. A failure here gives -1, which cannot be mistaken for an errno from the attach.
    if (!tun || ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      result = -1;
      return;
    }
    result = platform::testing::attach_tap_queue(tun.get(), name);
  }).join();
  return result;
}

TEST(TapDevice, OnlyTheOwnerMayAttach) {
  PodNetns pod;
  ASSERT_TRUE(create(pod, "tap-owned"));
  EXPECT_EQ(inside(pod, [] { return Result<int>(attach_as("tap-owned", kOwner, kGroup)); }).value(), 0);
  // Leaving uid 0 also clears the thread's effective capabilities, so CAP_NET_ADMIN cannot stand
  // in for ownership and the kernel answers EPERM.
  EXPECT_EQ(inside(pod, [] { return Result<int>(attach_as("tap-owned", kOwner + 10, kGroup + 10)); }).value(), EPERM);
}

TEST(TapDevice, ConfigurationGivesTheMacMtuAndBringsTheDeviceUp) {
  PodNetns pod;
  ASSERT_TRUE(create(pod, "tap-conf"));
  asio::io_context io;
  auto operation = []() -> Awaitable<Result<int>> {
    // A netlink socket belongs to the network namespace its thread is in when it is opened, so the
    // connection is made inside the operation and not before it.
    auto connection = rtnetlink::Connection::open(co_await asio::this_coro::executor);
    if (!connection) co_return std::unexpected(connection.error());
    const MacAddress mac{0x02, 0, 0, 0xaa, 0xbb, 0xcc};
    co_return co_await configure_tap(*connection, "tap-conf", mac, 1400);
  };
  auto index = platform::testing::run(io, network::run_in_netns(pod.path(), operation));
  ASSERT_TRUE(index) << index.error().to_string();
  const auto device = link(pod, "tap-conf");
  // The value configure_tap() returns is the interface index, here compared with the one ip
  // reports.
  EXPECT_EQ(device.at("ifindex"), *index);
  EXPECT_EQ(device.at("address"), "02:00:00:aa:bb:cc");
  EXPECT_EQ(device.at("mtu"), 1400);
  EXPECT_TRUE(std::ranges::count(device.at("flags"), "UP"));
}

// The smallest look-up reply these tests need: a link message whose only content is its index.
rtnetlink::MessageBuilder link_with_index(int index) {
  rtnetlink::MessageBuilder reply(RTM_NEWLINK, 0);
  reply.put_header<ifinfomsg>().ifi_index = index;
  return reply;
}

TEST(TapDevice, ConfigurationSendsOneLookUpAndThreeExclusiveSetLinks) {
  // Only the look-up has a scripted answer; the three set-links after it succeed without entries
  // of their own. Index 7 exists nowhere but in this reply, so finding it in the later requests
  // proves it was taken from there.
  ScriptedPeer peer({Answer::replies({link_with_index(7)}, false)});
  asio::io_context io;
  auto connection = rtnetlink::Connection::adopt(io.get_executor(), peer.take_client_end());
  ASSERT_TRUE(connection);
  auto index = platform::testing::run(io, configure_tap(*connection, "tap-01234567", {2, 1, 2, 3, 4, 5}, 9001));
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(*index, 7);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header.nlmsg_type, RTM_GETLINK);
  // The look-up asks for no acknowledgement, because the link message is itself the answer.
  EXPECT_EQ(requests[0].header.nlmsg_flags, NLM_F_REQUEST);
  ASSERT_EQ(requests[0].attributes.size(), 1u);
  EXPECT_EQ(requests[0].attributes[0].type, IFLA_IFNAME);
  EXPECT_EQ(requests[0].attributes[0].str(), "tap-01234567");

  const std::vector<std::byte> mac{std::byte{2}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
  for (std::size_t i = 1; i < 4; ++i) {
    const auto& request = requests[i];
    const auto header = request.family<ifinfomsg>();
    EXPECT_EQ(request.header.nlmsg_type, RTM_SETLINK);
    EXPECT_EQ(request.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
    EXPECT_EQ(header.ifi_family, AF_UNSPEC);
    EXPECT_EQ(header.ifi_index, 7);
  }
  // The order is MAC, then up, then MTU, each in its own request, so the address is set while the
  // device is still down.
  ASSERT_EQ(requests[1].attributes.size(), 1u);
  EXPECT_EQ(requests[1].attributes[0].type, IFLA_ADDRESS);
  EXPECT_EQ(requests[1].attributes[0].payload, mac);
  EXPECT_TRUE(requests[2].attributes.empty());
  EXPECT_EQ(requests[2].family<ifinfomsg>().ifi_flags, IFF_UP);
  // ifi_change is the mask of flags to alter; with IFF_UP alone in it the device's other flags
  // stay as they are.
  EXPECT_EQ(requests[2].family<ifinfomsg>().ifi_change, IFF_UP);
  ASSERT_EQ(requests[3].attributes.size(), 1u);
  EXPECT_EQ(requests[3].attributes[0].type, IFLA_MTU);
  EXPECT_EQ(requests[3].attributes[0].u32(), 9001u);
}

// The request count shows where configuration stopped. In the last case the look-up, MAC and up
// requests succeed and the MTU is refused, which makes 4; a refused MAC stops it at 2.
TEST(TapDevice, ConfigurationStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::vector<Answer> script;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no reply", {Answer::replies({}, true)}, "interface not found: tap-x", 1},
      {"look-up refused", {Answer::error(ENODEV)}, "No such device (os error 19)", 1},
      {"MAC refused",
       {Answer::replies({link_with_index(3)}, false), Answer::error(EADDRNOTAVAIL)},
       "Cannot assign requested address (os error 99)",
       2},
      {"MTU refused",
       {Answer::replies({link_with_index(3)}, false), Answer::ack(), Answer::ack(), Answer::error(EINVAL)},
       "Invalid argument (os error 22)",
       4},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    asio::io_context io;
    auto connection = rtnetlink::Connection::adopt(io.get_executor(), peer.take_client_end());
    ASSERT_TRUE(connection);
    auto index = platform::testing::run(io, configure_tap(*connection, "tap-x", {}, 1500));
    ASSERT_FALSE(index) << c.what;
    EXPECT_EQ(index.error().to_string(), c.error) << c.what;
    EXPECT_EQ(peer.requests().size(), c.requests) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::shim::network
