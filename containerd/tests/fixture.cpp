#include "containerd/tests/fixture.hpp"

#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"

namespace kelvo::containerd::testing {

void WithContainerd::SetUp() {
  auto started = platform::testing::PrivateContainerd::start();
  ASSERT_TRUE(started) << started.error().to_string();
  containerd_ = std::move(*started);
  auto connected = run(Connection::connect(pool_, containerd_->grpc_address(), recorder_.interceptors()));
  ASSERT_TRUE(connected) << connected.error().to_string();
  connection_ = std::move(*connected);
  const std::map<std::string, std::string> no_labels;
  auto lease = run(create_lease(*connection_, kK8sNamespace, kTestLease, no_labels));
  ASSERT_TRUE(lease) << lease.error().to_string();
}

void WithContainerd::TearDown() {
  connection_.reset();
  platform::testing::drain(io_);
}

std::string WithContainerd::ctr(std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", std::string(kK8sNamespace)});
  auto output = containerd_->ctr(args);
  if (!output) {
    ADD_FAILURE() << output.error().to_string();
    return {};
  }
  EXPECT_TRUE(output->status.success()) << "ctr failed: " << output->err;
  return output->out;
}

}  // namespace kelvo::containerd::testing
