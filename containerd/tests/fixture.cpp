/*
 * Brings up a private containerd, connects to it and creates the lease that test writes name, in
 * that order, since each step needs the one before. The fixture keeps the results for one test and
 * lets go of the connection first.
 */
#include "containerd/tests/fixture.hpp"

#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"

namespace kelvo::containerd::testing {

platform::Result<ContainerdPeer> start_containerd(boost::asio::io_context& io, platform::async::BlockingPool& pool,
                                                  Connection::Interceptors interceptors,
                                                  platform::testing::PrivateContainerd::Mode mode) {
  auto started = platform::testing::PrivateContainerd::start(platform::testing::PrivateContainerd::debian(), mode);
  if (!started) return std::unexpected(std::move(started.error()));
  auto connected = platform::testing::run(
      io, Connection::connect(pool, (*started)->grpc_address(), std::move(interceptors)), std::chrono::seconds(60));
  // Returning here destroys the containerd just started, as its only owner is the local result.
  if (!connected) return std::unexpected(connected.error().error());
  const std::map<std::string, std::string> no_labels;
  auto lease = platform::testing::run(io, create_lease(*connected, kK8sNamespace, kTestLease, no_labels));
  if (!lease) return std::unexpected(lease.error().error());
  return ContainerdPeer{std::move(*started), std::move(*connected)};
}

void WithContainerd::SetUp() {
  auto peer = start_containerd(io_, pool_, recorder_.interceptors());
  ASSERT_TRUE(peer) << peer.error().to_string();
  containerd_ = std::move(peer->containerd);
  connection_ = std::move(peer->connection);
}

void WithContainerd::TearDown() {
  connection_.reset();
  EXPECT_TRUE(platform::testing::settle(io_)) << "work still running on the test's context";
}

std::string WithContainerd::ctr(std::vector<std::string> args) {
  // Global flags must precede the subcommand: {"images", "ls"} becomes -n k8s.io images ls.
  args.insert(args.begin(), {"-n", std::string(kK8sNamespace)});
  auto output = containerd_->ctr(args);
  // No output at all means ctr could not be run, and an empty string is returned. When it ran but
  // exited with a failure, the test fails too, yet the caller still gets its stdout.
  if (!output) {
    ADD_FAILURE() << output.error().to_string();
    return {};
  }
  EXPECT_TRUE(output->status.success()) << "ctr failed: " << output->err;
  return output->out;
}

}  // namespace kelvo::containerd::testing
