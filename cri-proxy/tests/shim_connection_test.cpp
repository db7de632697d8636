/*
 * Tests connect_shim: how it reads vsock, unix and tcp addresses, which error texts it gives, and
 * when it gives up. Address checks run against a connector that records the parsed socket address
 * and refuses it; the other tests go to real sockets through the system connector. The fixture
 * counts the process's descriptors before and after each test, so a socket left open fails it.
 * Time is a manual clock that moves just where a test advances it, so the two-second limit can be
 * checked to the millisecond.
 */
#include "cri-proxy/shim_connection.hpp"

#include <linux/vm_sockets.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::cri_proxy {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::fs::UniqueFd;

std::size_t open_fds() {
  // The directory iterator's own descriptor is in the count too. It is there on each call, so two
  // counts still compare.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Records the addresses it is asked to connect to and connects none of them.
class RecordingConnector final : public SocketConnector {
 public:
  // SocketConnector
  Awaitable<platform::Result<platform::ttrpc::Socket>> connect(const ShimSocketAddress& address) override {
    asked.push_back(address);
    co_return std::unexpected(platform::Error("recorded, not connected"));
  }

  std::vector<ShimSocketAddress> asked;
};

// The error text of a connection attempt; empty when it connected.
Awaitable<std::string> error_of(Awaitable<platform::Result<protocol::ShimProxyClient>> attempt) {
  auto client = co_await std::move(attempt);
  // The client is local to this coroutine, so a connection that came up is dropped here and only
  // the outcome is kept.
  co_return client ? std::string() : client.error().to_string();
}

// The error text of connect_shim(address); empty when it connected.
std::string connect_error(boost::asio::io_context& io, platform::async::Clock& clock, std::string address,
                          SocketConnector& connector = system_connector()) {
  return platform::testing::run(io, error_of(connect_shim(std::move(address), clock, connector)));
}

class ConnectShimTest : public ::testing::Test {
 protected:
  ConnectShimTest() {
    // The io_context's reactor opens its own descriptors on first use: before anything is counted.
    const platform::ttrpc::Socket warm_up(io_);
    fds_ = open_fds();
  }
  // Runs after the test body's locals are gone and before io_ is destroyed, so the reactor's
  // descriptors are in both counts.
  ~ConnectShimTest() override { EXPECT_EQ(open_fds(), fds_) << "a descriptor was left open"; }

  boost::asio::io_context io_;
  platform::async::ManualClock clock_;
  std::size_t fds_ = 0;
};

TEST_F(ConnectShimTest, RefusesAnUnusableAddressWithoutOpeningASocket) {
  // With the leading zero byte of an abstract name this takes 109 bytes, one more than the 108 of
  // sun_path.
  const std::string long_name = "unix://@" + std::string(108, 'a');
  const std::string prefix = "ttrpc err: Socket::connect error ";
  // Some values sit just past a limit: 4294967296 is one above the largest 32-bit cid, and 65536
  // one above the largest port. The IPv6 address is refused for lacking its brackets.
  const std::pair<std::string, std::string> cases[] = {
      {"http://x", "Scheme of http://x is not supported"},
      {"unix:/x", "Scheme of unix:/x is not supported"},
      {"vsock://3", "sockaddr vsock://3 is not right for vsock"},
      {"vsock://3:1024:1", "sockaddr vsock://3:1024:1 is not right for vsock"},
      {"vsock://x:1024", "failed to parse cid from x error: invalid digit found in string"},
      {"vsock://4294967296:1024", "failed to parse cid from 4294967296 error: number too large to fit in target type"},
      {"vsock://3:", "failed to parse port from  error: cannot parse integer from empty string"},
      {"vsock://3:p1", "failed to parse port from p1 error: invalid digit found in string"},
      {"tcp://localhost:80", "Failed to parse TCP address 'localhost:80': invalid socket address syntax"},
      {"tcp://127.0.0.1", "Failed to parse TCP address '127.0.0.1': invalid socket address syntax"},
      {"tcp://127.0.0.1:65536", "Failed to parse TCP address '127.0.0.1:65536': invalid socket address syntax"},
      {"tcp://::1:80", "Failed to parse TCP address '::1:80': invalid socket address syntax"},
      {long_name, "invalid unix socket address \"@" + std::string(108, 'a') + "\""},
      {"unix://", "invalid unix socket address \"\""},
  };
  RecordingConnector connector;
  for (const auto& [address, reason] : cases) {
    EXPECT_EQ(connect_error(io_, clock_, address, connector), "ttrpc connect " + address + ": " + prefix + reason);
  }
  EXPECT_TRUE(connector.asked.empty());
}

TEST_F(ConnectShimTest, BuildsTheAddressItConnectsTo) {
  RecordingConnector connector;
  // 107 characters and the leading zero byte make 108, the exact size of sun_path.
  const std::string longest_name(107, 'n');
  const std::vector<std::string> addresses{"vsock://3:1024", "vsock://-1:1024", "unix://@" + longest_name};
  for (const auto& address : addresses) {
    EXPECT_EQ(connect_error(io_, clock_, address, connector),
              "ttrpc connect " + address + ": ttrpc err: Socket::connect error recorded, not connected");
  }
  ASSERT_EQ(connector.asked.size(), 3u);
  const auto vsock = [&](std::size_t i) {
    EXPECT_EQ(connector.asked[i].family(), AF_VSOCK);
    EXPECT_EQ(connector.asked[i].length, sizeof(sockaddr_vm));
    sockaddr_vm address;
    std::memcpy(&address, &connector.asked[i].storage, sizeof(address));
    return std::pair(address.svm_cid, address.svm_port);
  };
  EXPECT_EQ(vsock(0), std::pair(3u, 1024u));
  // The text -1 is accepted as a cid: as an unsigned 32-bit number it is VMADDR_CID_ANY.
  EXPECT_EQ(vsock(1), std::pair(static_cast<unsigned>(VMADDR_CID_ANY), 1024u));
  // An abstract name may fill the whole path field: no terminator follows it.
  EXPECT_EQ(connector.asked[2].family(), AF_UNIX);
  ASSERT_EQ(connector.asked[2].length, sizeof(sockaddr_un));
  sockaddr_un unix_address;
  std::memcpy(&unix_address, &connector.asked[2].storage, sizeof(unix_address));
  // Built with an explicit length, because the first byte is zero and would end a C string at
  // once.
  EXPECT_EQ(std::string(unix_address.sun_path, sizeof(unix_address.sun_path)), '\0' + longest_name);
}

TEST_F(ConnectShimTest, AMissingUnixSocketFailsAtOnce) {
  const platform::testing::HostTree tree;
  const std::string address = "unix://" + (tree.paths().root() / "missing.sock").native();
  // The manual clock never moves: only an immediate failure ends this.
  EXPECT_EQ(connect_error(io_, clock_, address),
            "ttrpc connect " + address + ": ttrpc err: Socket::connect error No such file or directory (os error 2)");
}

// A listening socket of `family` bound to `address`, never accepting.
UniqueFd listener(const sockaddr* address, socklen_t length, int backlog) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A gtest ASSERT returns void and cannot be used in a function with a result, so a failed step
  // is reported here and the next ones still run.
  EXPECT_TRUE(fd) << std::strerror(errno);
  EXPECT_EQ(::bind(fd.get(), address, length), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), backlog), 0) << std::strerror(errno);
  return fd;
}

// Port 0 in the bind lets the kernel choose a free port; this reads back which one, in host byte
// order.
std::uint16_t bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);  // same offset for IPv6
}

TEST_F(ConnectShimTest, ConnectsToEachKindOfListener) {
  const platform::testing::HostTree tree;
  const std::string path = (tree.paths().root() / "shim.sock").native();
  sockaddr_un unix_path{.sun_family = AF_UNIX, .sun_path = {}};
  // The rest of sun_path stays zero, which ends the path. The tree's root must be short enough to
  // leave room for that.
  std::memcpy(unix_path.sun_path, path.data(), path.size());
  // The longest abstract name there is, which fills the whole path field.
  std::string name = "kelvo-connect-test-" + std::to_string(::getpid());
  // Abstract names are shared by the whole network namespace, so the process id in the name keeps
  // parallel runs apart. The padding brings it to 107 characters.
  name.resize(sizeof(sockaddr_un::sun_path) - 1, 'x');
  sockaddr_un unix_abstract{.sun_family = AF_UNIX, .sun_path = {}};
  // Skips the first byte: the zero there is what marks the name as abstract.
  std::memcpy(unix_abstract.sun_path + 1, name.data(), name.size());
  sockaddr_in ipv4{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_addr = in6addr_loopback;

  const UniqueFd at_path = listener(reinterpret_cast<const sockaddr*>(&unix_path), sizeof(unix_path), 4);
  // Each byte within the given length belongs to an abstract name, so the length must be exact: 2
  // + 1 + 107 = 110.
  const UniqueFd at_name =
      listener(reinterpret_cast<const sockaddr*>(&unix_abstract), offsetof(sockaddr_un, sun_path) + 1 + name.size(), 4);
  const UniqueFd at_ipv4 = listener(reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4), 4);
  const UniqueFd at_ipv6 = listener(reinterpret_cast<const sockaddr*>(&ipv6), sizeof(ipv6), 4);
  const std::pair<std::string, int> cases[] = {
      {"unix://" + path, at_path.get()},
      {"unix://@" + name, at_name.get()},
      {"tcp://127.0.0.1:" + std::to_string(bound_port(at_ipv4.get())), at_ipv4.get()},
      {"tcp://[::1]:" + std::to_string(bound_port(at_ipv6.get())), at_ipv6.get()},
  };
  for (const auto& [address, listening] : cases) {
    EXPECT_EQ(connect_error(io_, clock_, address), "") << address;
    // The kernel queues a finished connection until it is accepted, even if the client has closed
    // it. Non-blocking, so a missing one fails the check rather than hanging the test.
    const UniqueFd accepted(::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    EXPECT_TRUE(accepted) << address << ": nothing connected";
  }
  // Lets handlers still pending finish and release what they hold before the fixture counts
  // descriptors.
  platform::testing::drain(io_);
}

TEST_F(ConnectShimTest, AbandonsAConnectionThatIsNotUpWithinTwoSeconds) {
  // Backlog 0 holds one connection: the next SYN is dropped, so a connect stays pending.
  sockaddr_in ipv4{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  const UniqueFd full = listener(reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4), 0);
  ipv4.sin_port = htons(bound_port(full.get()));
  const UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(first.get(), reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4)), 0);
  {
    // Proves the setup before relying on it: a further connect is still pending after 200 ms of
    // real time. Its descriptor closes with this block.
    const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::connect(probe.get(), reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4)), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd writable{.fd = probe.get(), .events = POLLOUT, .revents = 0};
    ASSERT_EQ(::poll(&writable, 1, 200), 0) << "the listener's queue is not full: the test cannot hold a connect";
  }

  const std::string address = "tcp://127.0.0.1:" + std::to_string(ntohs(ipv4.sin_port));
  auto attempt = boost::asio::co_spawn(io_, error_of(connect_shim(address, clock_)), boost::asio::use_future);
  // The attempt has to start its timer before the clock moves, or the advance would not count
  // towards its limit.
  platform::testing::drain(io_);
  // At 1999 ms the attempt must still be pending; the last millisecond reaches 2000 and ends it.
  clock_.advance(2s - 1ms);
  platform::testing::drain(io_);
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::timeout);
  clock_.advance(1ms);
  platform::testing::drain(io_);
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(attempt.get(), "ttrpc connect " + address + ": timed out");
}

}  // namespace
}  // namespace kelvo::cri_proxy
