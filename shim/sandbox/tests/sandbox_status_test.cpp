/*
 * Checks what SandboxStatus reports and when asking for it marks the sandbox as stopped. Readiness
 * follows the VM process and the guest_dead signal rather than the stored state alone, and the pid
 * falls back to the shim's own when the VM's cannot be had. A status call that finds the sandbox
 * gone also cancels sandbox_stopped, the signal a WaitSandbox waits on, so the tests look at that
 * signal as well as at the reply.
 */
#include "shim/sandbox/sandbox_status.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "shim/sandbox/tests/sandbox_harness.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sandbox_api = protocol::sandbox_api;
using protocol::Context;

class SandboxStatus : public testing::SandboxHarness {
 protected:
  // Throws on a failed call because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  sandbox_api::SandboxStatusResponse status() {
    sandbox_api::SandboxStatusRequest request;
    request.set_sandbox_id(std::string(testing::kSandboxId));
    auto reply = run(client_->sandbox_status(Context(), request));
    if (!reply) throw std::runtime_error(reply.error().to_string());
    return *reply;
  }

  // The service runs inside the test program, so the shim's pid is this process's.
  const std::uint32_t own_pid_ = static_cast<std::uint32_t>(::getpid());
};

google::protobuf::Timestamp at(std::int64_t seconds) {
  google::protobuf::Timestamp time;
  time.set_seconds(seconds);
  // Not zero, so that a reply that dropped the nanoseconds would be noticed.
  time.set_nanos(7);
  return time;
}

TEST_F(SandboxStatus, BeforeCreateIsNotReadyWithTheShimsPidAndReleasesNoWaiter) {
  const auto reply = status();
  EXPECT_EQ(reply.sandbox_id(), testing::kSandboxId);
  EXPECT_EQ(reply.state(), "SANDBOX_NOTREADY");
  EXPECT_EQ(reply.pid(), own_pid_);
  EXPECT_FALSE(reply.has_created_at());
  EXPECT_FALSE(reply.has_exited_at());
  EXPECT_TRUE(reply.info().empty());
  // No VM yet is not an exit: a WaitSandbox must not return before the sandbox ran.
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
  EXPECT_TRUE(logs_.contains("SandboxStatus: id=0123456789abcdef, state=SANDBOX_NOTREADY"));
}

TEST_F(SandboxStatus, ALaunchedVmIsReadyEvenBeforeTheStartCompletes) {
  // Created holds no start time, so the reply is ready and yet has no created_at.
  set_state(Created{});
  set_vm_pid(4242);
  const auto reply = status();
  EXPECT_EQ(reply.state(), "SANDBOX_READY");
  EXPECT_EQ(reply.pid(), 4242u);
  EXPECT_FALSE(reply.has_created_at());
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
}

TEST_F(SandboxStatus, ADeadGuestIsNotReadyAndLatchedWhileTheVmProcessIsStillHeld) {
  set_vm_pid(4242);
  // The pid stays set: the guest's death alone has to turn the sandbox not ready, while the reply
  // goes on naming the VM process.
  shim_->signals.guest_dead.cancel();
  const auto reply = status();
  EXPECT_EQ(reply.state(), "SANDBOX_NOTREADY");
  EXPECT_EQ(reply.pid(), 4242u);
  EXPECT_TRUE(shim_->signals.sandbox_stopped.is_cancelled());
}

TEST_F(SandboxStatus, TheVmPidOnlyWhenItsLockIsFreeAtOnce) {
  set_vm_pid(4242);
  shim_->signals.guest_dead.cancel();  // so that readiness does not wait for the lock
  {
    // The test's thread holds the backend's lock while the request is served on another. A handler
    // that waited for the lock would never answer; this one reports the shim's own pid instead.
    // Leaving the block releases the lock, and the next call sees 4242.
    auto busy = shim_->vm.backend->try_lock();
    ASSERT_TRUE(busy);
    EXPECT_EQ(status().pid(), own_pid_);
  }
  EXPECT_EQ(status().pid(), 4242u);
}

TEST_F(SandboxStatus, AStoppedSandboxWithoutItsVmReportsTheStartTimeAndIsLatched) {
  // No VM pid is set. Together with the Stopped state that counts as an exit, unlike the missing
  // VM of a sandbox not yet created.
  set_state(Stopped{at(1700000000)});
  const auto reply = status();
  EXPECT_EQ(reply.state(), "SANDBOX_NOTREADY");
  ASSERT_TRUE(reply.has_created_at());
  EXPECT_EQ(reply.created_at().seconds(), 1700000000);
  EXPECT_EQ(reply.created_at().nanos(), 7);
  EXPECT_TRUE(shim_->signals.sandbox_stopped.is_cancelled());
}

TEST_F(SandboxStatus, ARunningSandboxThatLostItsVmIsLatched) {
  set_state(Running{
      .task = protocol::TaskClient(*connection_), .agent = protocol::AgentClient(*connection_), .started_at = at(1)});
  // With the VM there the sandbox is ready and nothing is signalled. Taking the pid away below,
  // with the state still Running, makes the next status call signal the stop.
  set_vm_pid(4242);
  EXPECT_EQ(status().state(), "SANDBOX_READY");
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
  set_vm_pid(std::nullopt);
  EXPECT_EQ(status().state(), "SANDBOX_NOTREADY");
  EXPECT_TRUE(shim_->signals.sandbox_stopped.is_cancelled());
}

}  // namespace
}  // namespace kelvo::shim::sandbox
