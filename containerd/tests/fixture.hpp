#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "containerd/connection.hpp"
#include "containerd/tests/call_recorder.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::containerd::testing {

// A running private containerd and a connection to it on which the test lease exists.
struct ContainerdPeer {
  std::unique_ptr<platform::testing::PrivateContainerd> containerd;
  Connection connection;
};
platform::Result<ContainerdPeer> start_containerd(
    boost::asio::io_context& io, platform::async::BlockingPool& pool, Connection::Interceptors interceptors,
    platform::testing::PrivateContainerd::Mode mode = platform::testing::PrivateContainerd::Mode::Plain);

// A private containerd and a connection to it whose calls are recorded.
class WithContainerd : public ::testing::Test {
 protected:
  void SetUp() override;
  // Lets go of the connection, and of what calls still hold of it, before containerd stops.
  void TearDown() override;

  template <class T>
  T run(platform::Awaitable<T> work) {
    return platform::testing::run(io_, std::move(work), std::chrono::seconds(60));
  }

  // `ctr --address <socket> -n k8s.io <args...>`: its stdout; fails the test when ctr fails.
  std::string ctr(std::vector<std::string> args);

  const Connection& connection() const { return *connection_; }

  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  std::unique_ptr<platform::testing::PrivateContainerd> containerd_;
  CallRecorder recorder_;
  std::optional<Connection> connection_;
};

// A lease for the test's writes, so that containerd's collector leaves them alone.
inline constexpr const char* kTestLease = "kelvo-test-lease";

}  // namespace kelvo::containerd::testing
