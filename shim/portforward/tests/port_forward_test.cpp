/*
 * Runs the forwarder from end to end: a client in the pod connects to loopback port 8080, the rule
 * turns it to the listener, and the relay goes from the test's namespace to a server on the pod's
 * own address. The tests compare the answers, the rules in the pod, the recorded commands and the
 * log. The asynchronous work shares one io_context, which advances only while a helper runs it.
 * Commands run beside it, so tests hold them at gate files and poll for their effects.
 */
#include "shim/portforward/port_forward.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/xtables/testing/fake_xtables.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "platform/testing/heartbeat.hpp"
#include "platform/testing/run.hpp"
#include "shim/portforward/tcp.hpp"
#include "shim/portforward/tests/pod_sockets.hpp"

namespace kelvo::shim::portforward {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using platform::testing::run_command;
using testing::exchange;

const bool isolated_forward = platform::testing::isolate_test_network();

const auto kPod4 = asio::ip::make_address_v4("10.0.0.5");
const auto kPod6 = asio::ip::make_address_v6("fd00::5");
// The servers listen on the same port 8080 at the pod's addresses, so an answer also shows that
// the port was carried over.
const tcp::endpoint kLoopback4(make_address("127.0.0.1"), 8080);
const tcp::endpoint kLoopback6(make_address("::1"), 8080);

// A pod whose eth0 peer sits in the test's namespace, which acts as the
// host: the relays connect from here to the pod's addresses.
class PortForwardTest : public ::testing::Test {
 protected:
  // Accept loops of released forwarders end once their cancellation runs.
  ~PortForwardTest() override {
    // The release needs a running io_context, so it comes first. Draining then lets the cancelled
    // loops finish before the members they use are destroyed.
    if (forward_) release(std::move(*forward_));
    platform::testing::drain(io_);
    std::filesystem::remove_all(gates_);
  }

  void release(PortForward forward) { platform::testing::run(io_, std::move(forward).release()); }

  // In an IPv4 pod with forwarding: a client's connection to its loopback
  // port 8080 and the upstream end that the pod's server accepted.
  std::pair<tcp::socket, tcp::socket> relayed_ipv4_connection() {
    pod_with(true, false);
    server4_.emplace(server_on(kPod4));
    auto forward = start_with(kPod4, std::nullopt);
    if (!forward) throw std::runtime_error(forward.error().to_string());
    // Kept in the fixture, so the destructor releases it even when a test ends early.
    forward_.emplace(std::move(*forward));
    auto client = platform::testing::run(io_, testing::connect_in(pod_, kLoopback4));
    // The client is connected to the relay's listener by now. The relay's own connection to the
    // server is completed while the io_context runs for this accept.
    return {std::move(client), platform::testing::run(io_, server4_->async_accept(asio::use_awaitable))};
  }

  void pod_with(bool ipv4, bool ipv6) {
    builder_.veth("eth0", "h-pf0", "02:00:00:00:00:05");
    if (ipv4) {
      builder_.address("eth0", "10.0.0.5/24");
      run_command({"ip", "address", "add", "10.0.0.1/24", "dev", "h-pf0"});
    }
    if (ipv6) {
      builder_.address("eth0", "fd00::5/64");
      // Without nodad the address would stay tentative during duplicate address detection, and
      // connections made right away could fail.
      run_command({"ip", "address", "add", "fd00::1/64", "dev", "h-pf0", "nodad"});
    }
  }

  tcp::acceptor server_on(const asio::ip::address& address) {
    return testing::listen_in(pod_, io_.get_executor(), tcp::endpoint(address, 8080));
  }

  platform::Result<PortForward> start_with(std::optional<asio::ip::address_v4> ipv4,
                                           std::optional<asio::ip::address_v6> ipv6) {
    return platform::testing::run(io_, start(pod_.path(), ipv4, ipv6, exit_requested_));
  }

  std::string ask(tcp::acceptor& server, const tcp::endpoint& loopback) {
    return platform::testing::run(io_, exchange(pod_, server, loopback));
  }

  // The port the info line "<prefix><port> in netns, proxying to ..." names.
  std::optional<std::string> logged_port(std::string_view prefix) const {
    for (const auto& line : log_.lines()) {
      if (!line.message.starts_with(prefix)) continue;
      // For a line that goes on with "40000 in netns, proxying to ..." after the prefix, the cut
      // at the first space leaves "40000".
      const auto rest = std::string_view(line.message).substr(prefix.size());
      return std::string(rest.substr(0, rest.find(' ')));
    }
    return std::nullopt;
  }

  std::string nat_output(const char* program) const { return pod_.run({program, "-t", "nat", "-S", "OUTPUT"}); }

  // A chain without rules still lists its policy, so that one line is what an empty result looks
  // like.
  bool no_rules_left() const {
    return nat_output("iptables") == "-P OUTPUT ACCEPT\n" && nat_output("ip6tables") == "-P OUTPUT ACCEPT\n";
  }

  // Looks through the calls since the last forget_calls, which a test must use to tell one round
  // from the next.
  bool called(const char* program, const char* action) const {
    for (const auto& call : xtables_.calls()) {
      if (call.program == program && std::ranges::find(call.args, action) != call.args.end()) return true;
    }
    return false;
  }

  // Runs the io_context until `done` holds: for what child processes and
  // namespace threads do beside it.
  void run_until(const std::function<bool()>& done) {
    // Turns a condition that never comes true into a test failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the condition was not reached");
      // An io_context that ran out of work stays stopped, and without the restart the next run_for
      // would return at once.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
      // With nothing to run, run_for returns early; the sleep keeps this from becoming a busy loop
      // while a child process works.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.level == platform::log::Level::Error) found.push_back(line.message);
    }
    return found;
  }

  // A command scripted with wait_for is held until a file appears in this directory.
  const std::filesystem::path gates_ = platform::testing::make_temp_dir("kelvo-xtables-gates");
  fakes::xtables::FakeXtables xtables_;
  platform::testing::LogCapture log_;
  platform::testing::PodNetns pod_;
  platform::testing::PodNetworkBuilder builder_{pod_};
  asio::io_context io_;
  // Shared by the starts in a test; once cancelled, it stays so for the rest of that test.
  platform::async::CancellationToken exit_requested_;
  std::optional<tcp::acceptor> server4_;
  std::optional<PortForward> forward_;
};

TEST_F(PortForwardTest, ForwardsBothLoopbacksToThePodAddressesUntilReleased) {
  ASSERT_TRUE(isolated_forward);
  pod_with(true, true);
  auto server4 = server_on(kPod4);
  auto server6 = server_on(kPod6);
  auto forward = start_with(kPod4, kPod6);
  ASSERT_TRUE(forward) << forward.error().to_string();

  // The client half-closes: the server sees the end and answers, the client reads it to the end.
  EXPECT_EQ(ask(server4, kLoopback4), "10.0.0.5: ping");
  EXPECT_EQ(ask(server6, kLoopback6), "fd00::5: ping");

  // The kernel picks the listener's port, so it is read from the log and then expected in the rule
  // and in the command.
  const auto port4 = logged_port("portforward: TCP on 127.0.0.1:");
  const auto port6 = logged_port("portforward: TCP6 on [::1]:");
  ASSERT_TRUE(port4 && port6);
  EXPECT_TRUE(log_.contains(fmt::format("portforward: TCP on 127.0.0.1:{} in netns, proxying to 10.0.0.5", *port4)));
  EXPECT_TRUE(log_.contains(fmt::format("portforward: TCP6 on [::1]:{} in netns, proxying to fd00::5", *port6)));
  EXPECT_EQ(nat_output("iptables"),
            fmt::format("-P OUTPUT ACCEPT\n-A OUTPUT -d 127.0.0.1/32 -p tcp -j REDIRECT --to-ports {}\n", *port4));
  EXPECT_EQ(nat_output("ip6tables"),
            fmt::format("-P OUTPUT ACCEPT\n-A OUTPUT -d ::1/128 -p tcp -j REDIRECT --to-ports {}\n", *port6));
  const auto installs = xtables_.calls();
  // A lower bound, because the listings above run the same programs.
  ASSERT_GE(installs.size(), 2u);
  // The IPv4 rule goes in first, so its command leads the record.
  EXPECT_EQ(installs[0], (fakes::xtables::Call{"iptables",
                                                {"-w", "5", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d",
                                                 "127.0.0.1", "-j", "REDIRECT", "--to-ports", *port4},
                                                pod_.inode()}));

  const auto host = platform::testing::current_netns_inode();
  release(std::move(*forward));
  EXPECT_EQ(nat_output("iptables"), "-P OUTPUT ACCEPT\n");
  EXPECT_EQ(nat_output("ip6tables"), "-P OUTPUT ACCEPT\n");
  EXPECT_EQ(platform::testing::current_netns_inode(), host);
}

// The rule command held while the start is cancelled: the IPv4 one, or the
// IPv6 one with the IPv4 forwarder already running.
TEST_F(PortForwardTest, AStartThatStopsWaitingTakesItsRulesAwayAgain) {
  pod_with(true, true);
  for (const char* held : {"iptables", "ip6tables"}) {
    const auto gate = gates_ / held;
    // Holds just the append of the program under test, so in the second round the IPv4 rule is
    // installed without delay.
    xtables_.script({{{"program", held}, {"args", {"-A"}}, {"wait_for", gate.native()}}});
    // Otherwise the deletion seen in the first round would satisfy the checks of the second.
    xtables_.forget_calls();
    platform::async::CancellationToken cancel;
    auto starting = [&]() -> platform::Awaitable<void> {
      auto started = co_await start(pod_.path(), kPod4, kPod6, exit_requested_);
      ADD_FAILURE() << "the start ended although cancelled";
      // Reached only if the cancellation failed; releasing here keeps the rules from disturbing
      // the next round.
      if (started) co_await std::move(*started).release();
    };
    auto task = platform::async::spawn(io_.get_executor(), cancel, "start", starting);
    // Waits until the command has begun, so that the cancellation hits a start with a rule on its
    // way.
    run_until([&] { return called(held, "-A"); });
    cancel.cancel();
    // The gate is still shut here, so the join also shows that a cancelled start does not wait for
    // its command.
    platform::testing::run(io_, task.join());
    // Creating the file lets the held append finish, and the rule appears after its owner has
    // gone.
    std::ofstream(gate).put('\n');

    // An empty chain alone proves nothing, as it is also empty before the held append takes
    // effect. The deletion must have been called as well.
    run_until([&] { return no_rules_left() && called(held, "-D"); });
    // In the ip6tables round this shows that the IPv4 forwarder, already complete, was taken down
    // too.
    EXPECT_TRUE(called("iptables", "-D")) << held;
    for (const auto& call : xtables_.calls()) EXPECT_EQ(call.netns, pod_.inode()) << call.program;
  }
  // A redirect dropped without release logs an error, so an empty list means that the cleanup went
  // through release.
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(PortForwardTest, TheIoThreadKeepsServingWhileTheReleaseWaitsForIptables) {
  pod_with(true, false);
  auto forward = start_with(kPod4, std::nullopt);
  ASSERT_TRUE(forward) << forward.error().to_string();
  const auto gate = gates_ / "release";
  xtables_.script({{{"args", {"-D"}}, {"wait_for", gate.native()}}});

  // The deletion is held at the gate, so the release must still be pending at the heartbeat. A
  // release that blocked the io thread would keep the heartbeat from running.
  EXPECT_FALSE(platform::testing::ended_before_heartbeat(io_, std::move(*forward).release(), gate));
  // The release was only delayed: once let go, it did take the rule away.
  EXPECT_EQ(nat_output("iptables"), "-P OUTPUT ACCEPT\n");
}

TEST_F(PortForwardTest, PodsWithoutAnEth0Ipv4RelayIpv4ToTheirIpv6Address) {
  pod_with(false, true);
  builder_.veth("v4if0", "h-pf1", "02:00:00:00:00:06").address("v4if0", "10.1.2.3/22");
  auto server6 = server_on(kPod6);
  struct Case {
    const char* what;
    std::optional<network::PodIpv4> ipv4;
  };
  const Case cases[] = {
      {"IPv6 only", std::nullopt},
      {"IPv4 on v4if0", network::PodIpv4{asio::ip::make_address_v4("10.1.2.3"), 22, network::PodIpv4::Source::V4if0}},
  };
  // The two rounds differ only in the record's IPv4 entry and must behave alike, since an address
  // from v4if0 is not used as a target.
  for (const auto& c : cases) {
    network::SandboxNetwork record;
    record.netns_path = pod_.path();
    record.ipv4 = c.ipv4;
    record.ipv6 = network::PodIpv6{kPod6, 64};
    // A capture of its own makes sure that the line comes from this round's start.
    platform::testing::LogCapture log;
    auto forward = platform::testing::run(io_, start_for(record, exit_requested_));
    ASSERT_TRUE(forward) << c.what << ": " << forward.error().to_string();
    EXPECT_TRUE(log.contains("portforward: no IPv4 pod address, IPv4 listener will proxy to IPv6 fd00::5")) << c.what;
    // The client speaks IPv4 and the server IPv6: the relay takes the port from the client and the
    // family from the upstream address.
    EXPECT_EQ(ask(server6, kLoopback4), "fd00::5: ping") << c.what;
    EXPECT_EQ(ask(server6, kLoopback6), "fd00::5: ping") << c.what;
    // A rule left behind would match first in the next round and send connections to a port
    // without a listener.
    release(std::move(*forward));
  }
}

TEST_F(PortForwardTest, AnIpv4OnlyPodGetsNoIpv6ListenerOrRule) {
  pod_with(true, false);
  auto server4 = server_on(kPod4);
  auto forward = start_with(kPod4, std::nullopt);
  ASSERT_TRUE(forward) << forward.error().to_string();
  EXPECT_EQ(ask(server4, kLoopback4), "10.0.0.5: ping");
  release(std::move(*forward));
  // Checked before the listing below, which runs ip6tables itself.
  for (const auto& call : xtables_.calls()) EXPECT_EQ(call.program, "iptables");
  EXPECT_EQ(nat_output("ip6tables"), "-P OUTPUT ACCEPT\n");
}

// The start gives up before it runs a command, so there is no rule to take back.
TEST_F(PortForwardTest, APodWithoutAddressesGetsNoForwarding) {
  auto forward = start_with(std::nullopt, std::nullopt);
  ASSERT_FALSE(forward);
  EXPECT_EQ(forward.error().to_string(), "portforward: pod has neither IPv4 nor IPv6 address");
  EXPECT_TRUE(xtables_.calls().empty());
}

TEST_F(PortForwardTest, ExitRequestedStopsAcceptingButNotTheRelays) {
  auto [established, upstream] = relayed_ipv4_connection();
  exit_requested_.cancel();
  auto settle = [&]() -> platform::Awaitable<void> {
    asio::steady_timer timer(io_);
    // The loop logs this line and closes its listener without suspending in between, so on this
    // one thread the port is closed once the line can be seen.
    while (!log_.contains("portforward: VM shutdown, stopping tcp accept loop")) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  platform::testing::run(io_, settle());

  // The rule is still there and points to the closed listener, so the connection is refused.
  // connect_in reports that by throwing, hence the catch.
  auto late = [&]() -> platform::Awaitable<boost::system::error_code> {
    try {
      co_await testing::connect_in(pod_, kLoopback4);
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    }
    co_return boost::system::error_code();
  };
  EXPECT_EQ(platform::testing::run(io_, late()), asio::error::connection_refused);

  using namespace asio::experimental::awaitable_operators;
  auto both = [&]() -> platform::Awaitable<std::string> {
    // Both ends date from before the stop, so an answer here shows that the relay between them
    // still copies in both directions.
    co_return co_await (testing::answer(std::move(upstream)) && testing::ask(std::move(established)));
  };
  EXPECT_EQ(platform::testing::run(io_, both()), "10.0.0.5: ping");
}

TEST_F(PortForwardTest, AnUpstreamResetEndsBothDirections) {
  auto [client, upstream] = relayed_ipv4_connection();
  {
    // With a linger time of zero, close drops the connection with a reset instead of an orderly
    // end of stream.
    upstream.set_option(tcp::socket::linger(true, 0));
    upstream.close();  // a reset: the destructor would turn lingering off
  }
  // The client sent nothing and waits: it learns the end instead of hanging.
  std::array<char, 16> buffer;
  auto [error, n] = platform::testing::run(
      io_, client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
  EXPECT_EQ(n, 0u);
  // The reset is not passed on as such: the relay stops both pumps and closes its sockets, which
  // the client sees as an ordinary end.
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(log_.contains("portforward: tcp upstream→client: Connection reset by peer (os error 104)"));
}

TEST_F(PortForwardTest, AMissingIptablesFailsTheStartAndLeavesNoListener) {
  pod_with(true, false);
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto forward = start_with(kPod4, std::nullopt);
  ::setenv("PATH", path.c_str(), 1);
  // PATH is already back at this point, so a failed assertion cannot leave it broken for later
  // tests, and ss below can be found.
  ASSERT_FALSE(forward);
  EXPECT_NE(forward.error().to_string().find("No such file or directory"), std::string::npos)
      << forward.error().to_string();
  // This test starts no server of its own, so any listening socket in the pod would be one left
  // over from the failed start.
  EXPECT_EQ(pod_.run({"ss", "-Htln"}), "");
}

TEST(PortForwardAccept, ASocketThatCannotTellItsOwnAddressHasNoOriginalPortInsteadOfThrowing) {
  asio::io_context io;
  // Never opened, so asking for its local address fails and the function returns before it reaches
  // getsockopt.
  tcp::socket closed(io);
  EXPECT_EQ(original_port(closed), std::nullopt);
}

}  // namespace
}  // namespace kelvo::shim::portforward
