/*
 * Sends ShutdownSandbox through the harness's client and reads its effects from the shim's signals
 * and the captured log. A request for another sandbox must be refused and leave both untouched;
 * one for the harness's own sandbox cancels the shutdown signal. The foreign id goes first, since
 * an already cancelled signal would hide a wrong reaction to it.
 */
#include "shim/sandbox/shutdown_sandbox.hpp"

#include <gtest/gtest.h>

#include "shim/sandbox/tests/sandbox_harness.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sandbox_api = protocol::sandbox_api;
using protocol::Context;

class ShutdownSandbox : public testing::SandboxHarness {
 protected:
  protocol::TtrpcResult<sandbox_api::ShutdownSandboxResponse> shutdown(std::string id) {
    sandbox_api::ShutdownSandboxRequest request;
    request.set_sandbox_id(std::move(id));
    return run(client_->shutdown_sandbox(Context(), request));
  }
};

TEST_F(ShutdownSandbox, RequestsTheExitAtOnceForItsOwnSandboxOnly) {
  const auto other = shutdown("other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status().code, std::int32_t(platform::ttrpc::Code::InvalidArgument));
  EXPECT_FALSE(shim_->signals.shutdown.is_cancelled());
  EXPECT_FALSE(logs_.contains("ShutdownSandbox"));

  const auto reply = shutdown(std::string(testing::kSandboxId));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE(shim_->signals.shutdown.is_cancelled());
  EXPECT_TRUE(logs_.contains("ShutdownSandbox"));
  // Served until the server stops: a second one changes nothing.
  EXPECT_TRUE(shutdown(std::string(testing::kSandboxId)));
  // Asking the shim to exit does not report the sandbox as stopped.
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
}

}  // namespace
}  // namespace kelvo::shim::sandbox
