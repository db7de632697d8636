/*
 * Checks that a CRI call to a peer that never answers stays pending until a timeout cancels it.
 * The timeout runs on a manual clock, while the cancelled call is then awaited in real time.
 */
#include "containerd/cri_runtime_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async/timeout.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::containerd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CriRuntimeClientTest, WaitsForASilentContainerdUntilCancelled) {
  // A listening socket that never accepts: the kernel completes the
  // connection, and nobody ever answers on it.
  const platform::testing::HostTree tree;
  const std::string socket = (tree.paths().root() / "containerd.sock").native();
  platform::fs::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);

  asio::io_context io;
  platform::async::ManualClock clock;
  auto listing = list_pod_sandboxes(socket, runtime::v1::ListPodSandboxRequest());
  auto outcome = asio::co_spawn(io, platform::async::with_timeout(clock, 1s, std::move(listing)), asio::use_future);
  platform::testing::drain(io);
  // The timeout must be asleep on the clock before it is advanced; a sleep begun later would count
  // its second from the new time.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  // The cancelled call completes from gRPC's own threads.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (outcome.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    // An io_context that has run out of work stays stopped, and run_one_for would return at once
    // without handling what gRPC's threads post later.
    io.restart();
    io.run_one_for(100ms);
  }
  // Fatal, because get() on a future that is not ready would block the test for good.
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(outcome.get().has_value());
}

}  // namespace
}  // namespace kelvo::containerd
