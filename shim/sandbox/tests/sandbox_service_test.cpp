/*
 * Checks the Sandbox service's rules on ids and states through a typed client, and the sandbox
 * state's own transitions directly. Requests naming another sandbox must be refused before they
 * change or log anything, whereas ping and platform answer whatever the id or state. The last test
 * needs no service: it walks one state value from not created through running to stopped and looks
 * at what running() and take_running() give on the way.
 */
#include "shim/sandbox/sandbox_service.hpp"

#include <gtest/gtest.h>

#include "shim/sandbox/tests/sandbox_harness.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::ttrpc::Code;
using protocol::Context;
using protocol::TtrpcError;

// Inside this anonymous namespace the name means the fixture, not the service class of the
// enclosing namespace.
class SandboxService : public testing::SandboxHarness {};

// The code and message containerd gets for a failed call.
std::pair<std::int32_t, std::string> status_of(const TtrpcError& error) {
  // An error that is no RPC status has no code. -1 matches none of the expected codes, so the
  // comparison fails and prints the error's text.
  if (error.kind() != TtrpcError::Kind::RpcStatus) return {-1, error.to_string()};
  return {error.status().code, error.status().message};
}

TEST_F(SandboxService, ARequestForAnotherSandboxIsInvalidArgumentWithBothIdsEscaped) {
  const std::string other = "a\"b\x01\\c";
  const std::string message = "sandbox_id mismatch: shim bound to \"0123456789abcdef\", got \"a\\\"b\\u{1}\\\\c\"";

  sandbox_api::SandboxStatusRequest status;
  status.set_sandbox_id(other);
  auto status_reply = run(client_->sandbox_status(Context(), status));
  ASSERT_FALSE(status_reply);
  EXPECT_EQ(status_of(status_reply.error()), std::make_pair(std::int32_t(Code::InvalidArgument), message));

  sandbox_api::CreateSandboxRequest create;
  create.set_sandbox_id(other);
  // Marks the options as present though empty, so that their absence cannot be what refuses the
  // request.
  create.mutable_options();
  auto create_reply = run(client_->create_sandbox(Context(), create));
  ASSERT_FALSE(create_reply);
  EXPECT_EQ(status_of(create_reply.error()), std::make_pair(std::int32_t(Code::InvalidArgument), message));

  // Nothing moved: no state, no signal, no log line.
  EXPECT_TRUE(std::holds_alternative<NotCreated>(**shim_->state->try_lock()));
  // sandbox_stopped must stay uncancelled: a refused request is no sign that this sandbox ended.
  // The missing log lines show that the id is checked before either method logs.
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
  EXPECT_FALSE(logs_.contains("SandboxStatus"));
  EXPECT_FALSE(logs_.contains("CreateSandbox"));
}

TEST_F(SandboxService, PingAndPlatformAnswerAnyIdInEveryState) {
  google::protobuf::Timestamp started;
  started.set_seconds(1700000000);
  // One value of each state. Running cannot be made without clients, so both are built over the
  // harness's own connection; the test makes no call through them.
  const SandboxState states[] = {NotCreated{}, Created{},
                                 Running{.task = protocol::TaskClient(*connection_),
                                         .agent = protocol::AgentClient(*connection_),
                                         .started_at = started},
                                 Stopped{started}};
  for (const auto& state : states) {
    set_state(state);
    // Neither id is the sandbox's own, and the empty one stands for a request that left the field
    // out.
    for (const std::string id : {"", "another"}) {
      sandbox_api::PingRequest ping;
      ping.set_sandbox_id(id);
      EXPECT_TRUE(run(client_->ping_sandbox(Context(), ping))) << state.index();
      sandbox_api::PlatformRequest request;
      request.set_sandbox_id(id);
      auto platform = run(client_->platform(Context(), request));
      ASSERT_TRUE(platform) << platform.error().to_string();
      EXPECT_EQ(platform->platform().os(), "linux");
      EXPECT_EQ(platform->platform().architecture(), "arm64");
      EXPECT_EQ(platform->platform().variant(), "");
      EXPECT_EQ(platform->platform().os_version(), "");
      EXPECT_EQ(platform->platform().os_features_size(), 0);
    }
  }
}

// The id matches, so the request gets past the mismatch check and is refused for the state
// instead. That answer also shows that the method is registered with the server.
TEST_F(SandboxService, StartSandboxIsServed) {
  sandbox_api::StartSandboxRequest start;
  start.set_sandbox_id(std::string(testing::kSandboxId));
  EXPECT_EQ(status_of(run(client_->start_sandbox(Context(), start)).error()),
            std::make_pair(std::int32_t(Code::Unknown), std::string("ttrpc err: Sandbox not created")));
}

TEST(SandboxServiceState, RunningAndTakeRunningFollowTheState) {
  boost::asio::io_context io;
  // The socket is never connected and the io context never run: the connection is there just to
  // build the clients that Running holds.
  auto connection = platform::ttrpc::Client(platform::ttrpc::Socket(io.get_executor()));
  google::protobuf::Timestamp started;
  started.set_seconds(1700000000);
  started.set_nanos(5);

  // A default-constructed state counts as not created.
  SandboxState state;
  EXPECT_EQ(state.running().error(), SandboxError::other("sandbox not running"));
  EXPECT_EQ(state.take_running().error(), SandboxError::other("sandbox not running"));
  state = Created{};
  EXPECT_EQ(state.running().error(), SandboxError::other("sandbox not running"));
  EXPECT_EQ(state.take_running().error(), SandboxError::other("sandbox not running"));
  // The failed take must leave the state as it was.
  EXPECT_TRUE(std::holds_alternative<Created>(state));
  EXPECT_FALSE(state.started_at());

  state = Running{.task = protocol::TaskClient(connection),
                  .agent = protocol::AgentClient(connection),
                  .container_ids = {"c1"},
                  .policy = "policy",
                  .started_at = started};
  ASSERT_TRUE(state.running());
  EXPECT_EQ((*state.running())->policy, "policy");
  auto taken = state.take_running();
  // The result has two layers: the outer one says whether the call was allowed, the inner one
  // holds the Running value that was moved out. Both are checked before the value is used.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->container_ids, std::set<std::string>{"c1"});
  ASSERT_TRUE(std::holds_alternative<Stopped>(state));
  // The start time outlives the take: it is carried from Running into Stopped, down to the
  // nanoseconds.
  EXPECT_EQ(state.started_at()->nanos(), 5);
  EXPECT_EQ(state.running().error(), SandboxError::other("sandbox stopped"));
  // A second take finds the sandbox already stopped.
  auto again = state.take_running();
  ASSERT_TRUE(again);
  // Success with nothing inside, so stopping twice is no error. running() on the same state does
  // fail, with "sandbox stopped".
  EXPECT_FALSE(*again);
  EXPECT_EQ(SandboxError::other("sandbox stopped").to_ttrpc().to_string(), "ttrpc err: Other: sandbox stopped");
}

}  // namespace
}  // namespace kelvo::shim::sandbox
