/*
 * Runs cleanup_network on pods that setup_network_in_netns has prepared, then checks which links
 * and ingress qdiscs remain. The pod tests build their pod with v4if0_pod, which also runs the
 * set-up, and then call clean_up, so they depend on a working set-up as much as on the teardown.
 * The last test needs no pod and checks only the error for a missing namespace.
 */
#include "shim/network/cleanup_network.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/setup.hpp"
#include "shim/network/tests/pod_state.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::testing::PodNetns;
using platform::testing::PodNetworkBuilder;
using platform::testing::run_command;

// Initialised before the tests run; the first test asserts the result.
const bool isolated_teardown = platform::testing::isolate_test_network();

constexpr const char* kTeardownTap = "tap-down0001";

Result<void> clean_up(const std::string& netns_path, PodInterface pod_interface = PodInterface::Delete) {
  asio::io_context io;
  return platform::testing::run(io, cleanup_network(kTeardownTap, netns_path, pod_interface));
}

void set_up_for_teardown(const PodNetns& pod) {
  asio::io_context io;
  // Owner and group are 0, with 100 DNS packets per second. A failed assertion leaves only this
  // helper; the calling test carries on.
  auto done = platform::testing::run(io, setup_network_in_netns(SetupArguments(kTeardownTap, pod.path(), 0, 0, 100)));
  ASSERT_TRUE(done) << done.error().to_string();
}

// The pod's links by name, and the devices with an ingress qdisc.
std::vector<std::string> links(const PodNetns& pod) {
  std::vector<std::string> names;
  for (const auto& link : nlohmann::json::parse(pod.run({"ip", "-j", "link", "show"}))) {
    if (link.at("ifname") != "lo") names.push_back(link.at("ifname"));
  }
  return names;
}

bool host_has(const std::string& name) {
  // The quotes are part of the search, so h-eth0 does not match a longer name such as h-eth01.
  return nlohmann::json::parse(run_command({"ip", "-j", "link", "show"})).dump().find('"' + name + '"') !=
         std::string::npos;
}

// An IPv6-only pod whose IPv4 leaves through v4if0, set up.
void v4if0_pod(PodNetworkBuilder& builder, const PodNetns& pod) {
  // With no IPv4 address on eth0 the set-up turns to v4if0, so both interfaces get a qdisc for the
  // teardown to remove.
  builder.veth("eth0", "h-eth0", "02:00:00:00:00:05")
      .address("eth0", "fd00::5/64")
      .veth("v4if0", "h-v4if0", "02:00:00:00:00:06")
      .address("v4if0", "10.1.2.3/22");
  set_up_for_teardown(pod);
}

TEST(NetworkTeardown, RemovesQdiscsTapAndEth0ThenFindsNothingTheSecondTime) {
  ASSERT_TRUE(isolated_teardown);
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  v4if0_pod(builder, pod);
  ASSERT_EQ(testing::ingress_qdiscs(pod), (std::vector<std::string>{"eth0", "v4if0", kTeardownTap}));
  // Taken now, because the TAP and its filter are gone after clean_up.
  const auto program = testing::program_on(pod, kTeardownTap);

  auto done = clean_up(pod.path());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(testing::ingress_qdiscs(pod).empty());
  EXPECT_EQ(links(pod), (std::vector<std::string>{"v4if0"}));
  // Deleting one end of a veth pair removes the other, so h-eth0 goes with eth0. v4if0 loses only
  // its qdisc and keeps its peer.
  EXPECT_FALSE(host_has("h-eth0"));
  EXPECT_TRUE(host_has("h-v4if0"));
  // Nothing pins the program: it goes with the TAP's filter.
  EXPECT_TRUE(platform::testing::bpf_program_freed(program));

  // A repeated teardown must succeed with the TAP and eth0 already gone.
  auto again = clean_up(pod.path());
  EXPECT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(links(pod), (std::vector<std::string>{"v4if0"}));
}

TEST(NetworkTeardown, DoesWhatItCanWhenPartsAreMissing) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> links_left;
  };
  const Case cases[] = {
      {"no TAP", {{"ip", "link", "del", kTeardownTap}}, {"v4if0"}},
      {"no eth0", {{"ip", "link", "del", "eth0"}}, {"v4if0"}},
      {"no v4if0", {{"ip", "link", "del", "v4if0"}}, {}},
  };
  // Each case needs a pod of its own, as clean_up uses it up. With v4if0 deleted beforehand no
  // link is left, since the teardown takes eth0 and the TAP.
  for (const auto& c : cases) {
    PodNetns pod;
    PodNetworkBuilder builder(pod);
    v4if0_pod(builder, pod);
    for (const auto& argv : c.before) pod.run(argv);
    auto done = clean_up(pod.path());
    EXPECT_TRUE(done) << c.what << ": " << done.error().to_string();
    EXPECT_TRUE(testing::ingress_qdiscs(pod).empty()) << c.what;
    EXPECT_EQ(links(pod), c.links_left) << c.what;
  }
}

TEST(NetworkTeardown, KeepingEth0LeavesItWithoutItsQdisc) {
  PodNetns pod;
  PodNetworkBuilder builder(pod);
  v4if0_pod(builder, pod);
  auto done = clean_up(pod.path(), PodInterface::Keep);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(links(pod), (std::vector<std::string>{"eth0", "v4if0"}));
  EXPECT_TRUE(testing::ingress_qdiscs(pod).empty());
  // The kept eth0 must be fit for another set-up, which creates a TAP of the same name again.
  set_up_for_teardown(pod);
}

TEST(NetworkTeardown, AVanishedNamespaceIsAnOpenError) {
  auto done = clean_up("/nonexistent/kelvo-netns/net");
  ASSERT_FALSE(done);
  // The text for ENOENT, compared whole, so added context would fail the test.
  EXPECT_EQ(done.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo::shim::network
