/*
 * Checks that a network set-up which fails, or whose caller gives up on it, leaves nothing of its
 * own in the pod's namespace. The table-driven test breaks a pod in one way per case, runs the
 * set-up, looks for a leftover TAP or ingress qdisc, then mends the pod and runs the set-up again
 * under the same TAP name. The other two replace the step that opens the netlink connection: one
 * hands in a scripted peer to count requests, the other holds the step back until the caller has
 * been cancelled.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/rtnetlink/testing/scripted_peer.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/setup.hpp"
#include "shim/network/tests/pod_state.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using platform::Awaitable;
using platform::Result;
using platform::testing::PodNetns;
using platform::testing::PodNetworkBuilder;
using testing::ingress_qdiscs;

const bool isolated_undo = platform::testing::isolate_test_network();

// Shared by the failed run and its repeat, so a TAP left behind would also get in the way of the
// second set-up.
constexpr const char* kUndoTap = "tap-undo0001";

Result<NetworkSetupResult> set_up_for_undo(const PodNetns& pod) {
  asio::io_context io;
  return platform::testing::run(io, setup_network_in_netns(SetupArguments(kUndoTap, pod.path(), 0, 0, 100)));
}

// With -j, ip prints an empty array and a newline when no link matches. The kind "tun" covers TAP
// devices too.
bool has_tap(const PodNetns& pod) { return pod.run({"ip", "-j", "link", "show", "type", "tun"}) != "[]\n"; }

// A failed set-up takes back its TAP device and the qdiscs its own requests
// added, and leaves what was there before; the next set-up succeeds once
// the pod is mended.
TEST(NetworkSetupUndo, AFailedSetUpLeavesTheNamespaceAsItFoundIt) {
  ASSERT_TRUE(isolated_undo);
  // qdiscs_left names the devices that still carry an ingress qdisc after the failure, which are
  // those the case put there itself. mend removes the cause in the same namespace, without
  // rebuilding it.
  struct Case {
    const char* what;
    void (*build)(PodNetworkBuilder&, const PodNetns&);
    std::string error;
    std::vector<std::string> qdiscs_left;
    void (*mend)(PodNetworkBuilder&, const PodNetns&);
  };
  const Case cases[] = {
      {"missing eth0", [](PodNetworkBuilder&, const PodNetns&) {}, "No such device (os error 19)", {},
       [](PodNetworkBuilder& b, const PodNetns&) { b.veth("eth0", "h-eth0", "02:00:00:00:00:05"); }},
      {"v4if0 as macvlan",
       [](PodNetworkBuilder& b, const PodNetns&) {
         b.veth("eth0", "h-eth0", "02:00:00:00:00:05").address("eth0", "fd00::5/64").macvlan("v4if0");
       },
       "v4if0: is not a veth; cannot limit its connections (fail closed)", {},
       [](PodNetworkBuilder&, const PodNetns& pod) { pod.run({"ip", "link", "del", "v4if0"}); }},
      {"v4if0 without IPv4",
       [](PodNetworkBuilder& b, const PodNetns&) {
         b.veth("eth0", "h-eth0", "02:00:00:00:00:05").veth("v4if0", "h-v4if0", "02:00:00:00:00:06");
       },
       "interface not found: IPv4 address on v4if0", {},
       [](PodNetworkBuilder&, const PodNetns& pod) { pod.run({"ip", "address", "add", "10.1.2.3/22", "dev", "v4if0"}); }},
      {"v4if0 already redirected by someone else, after eth0's qdisc",
       [](PodNetworkBuilder& b, const PodNetns& pod) {
         // The set-up adds its qdisc exclusively, so the one already on v4if0 makes the kernel
         // answer EEXIST. The expected remainder is v4if0 alone: eth0's qdisc has to go, and the
         // foreign one has to stay.
         b.veth("eth0", "h-eth0", "02:00:00:00:00:05")
             .veth("v4if0", "h-v4if0", "02:00:00:00:00:06")
             .address("v4if0", "10.1.2.3/22");
         pod.run({"tc", "qdisc", "add", "dev", "v4if0", "ingress"});
       },
       "File exists (os error 17)", {"v4if0"},
       [](PodNetworkBuilder&, const PodNetns& pod) { pod.run({"tc", "qdisc", "del", "dev", "v4if0", "ingress"}); }},
  };
  for (const auto& c : cases) {
    // A fresh namespace per case keeps one case's leftovers from the next, while the failed run
    // and its repeat share it.
    PodNetns pod;
    PodNetworkBuilder builder(pod);
    c.build(builder, pod);
    auto failed = set_up_for_undo(pod);
    ASSERT_FALSE(failed) << c.what;
    // The text is that of the original failure, so the undo must not replace it with an error of
    // its own.
    EXPECT_EQ(failed.error().to_string(), c.error) << c.what;
    EXPECT_FALSE(has_tap(pod)) << c.what;
    EXPECT_EQ(ingress_qdiscs(pod), c.qdiscs_left) << c.what;

    c.mend(builder, pod);
    auto again = set_up_for_undo(pod);
    EXPECT_TRUE(again) << c.what << ": " << again.error().to_string();
  }
}

// An interface name has room for 15 bytes and a terminator; this one has 16. The length is checked
// early enough that the peer sees no request, so there is nothing to undo.
TEST(NetworkSetupUndo, ATooLongTapNameFailsBeforeAnyNetlinkRequest) {
  platform::rtnetlink::testing::ScriptedPeer peer({});
  // A descriptor owner can only be moved, and capturing it directly would make the lambda
  // move-only. The shared pointer keeps the lambda copyable, but the descriptor can be handed over
  // just once.
  auto client = std::make_shared<platform::fs::UniqueFd>(peer.take_client_end());
  SetupArguments arguments("tap-0123456789ab", "/unused", 0, 0, 100);
  arguments.open = [client](const asio::any_io_executor& executor) {
    return platform::rtnetlink::Connection::adopt(executor, std::move(*client));
  };
  asio::io_context io;
  auto failed = platform::testing::run(io, setup_network(std::move(arguments)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to create TAP device: name too long (16 bytes, max 15): tap-0123456789ab");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(NetworkSetupUndo, ASetUpWhoseCallerStoppedWaitingIsUndoneInTheNamespace) {
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  builder.veth("eth0", "h-eth0", "02:00:00:00:00:05").address("eth0", "10.0.0.5/24");

  std::promise<void> release;
  // A shared future can be copied into the callback and waited on from whichever thread runs it.
  auto released = release.get_future().share();
  SetupArguments arguments(kUndoTap, pod.path(), 0, 0, 100);
  arguments.open = [released](const asio::any_io_executor& executor) {
    released.wait();
    return open_rtnetlink(executor);
  };
  asio::io_context io;
  platform::async::CancellationToken token;
  auto caller = [&]() -> Awaitable<void> { co_await setup_network_in_netns(arguments); };
  auto task = platform::async::spawn(io.get_executor(), token, "caller", caller);
  // Lets the caller start its set-up before the cancellation, so that there is work under way to
  // abandon.
  platform::testing::drain(io);
  token.cancel();
  // The join returns while the open step is still blocked on the promise, which shows that a
  // cancelled caller does not wait for the set-up. Releasing the promise before this line would
  // lose that.
  platform::testing::run(io, task.join());
  release.set_value();

  // The set-up finishes on its thread, then its undo runs there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time limit only ends the loop; the expectations after it report a leftover.
  while ((has_tap(pod) || !ingress_qdiscs(pod).empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(has_tap(pod));
  EXPECT_TRUE(ingress_qdiscs(pod).empty());
  auto again = set_up_for_undo(pod);
  EXPECT_TRUE(again) << again.error().to_string();
}

}  // namespace
}  // namespace kelvo::shim::network
