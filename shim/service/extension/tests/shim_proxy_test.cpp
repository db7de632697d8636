// The extension service's relays: storage statistics and container removal.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shim/service/extension/tests/extension_fixture.hpp"

namespace kelvo::shim::service::extension {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::kNotRunning;
using testing::kStopped;
using testing::kUnreachable;
using testing::request_context;

// A guest that is gone, one that never ran and one that stopped: each as the
// handler under test meets it.
enum class NoGuest { Dead, NotRunning, Stopped };

class ShimProxyFixture : public testing::ExtensionFixture {
 protected:
  void lose_guest(NoGuest how) {
    switch (how) {
      case NoGuest::Dead:
        run_sandbox();
        shim_->signals.guest_dead.cancel();
        break;
      case NoGuest::NotRunning:
        set_state(sandbox::Created{});
        break;
      case NoGuest::Stopped:
        set_state(sandbox::Stopped{});
        break;
    }
  }

  // Runs the io context until the stand-in has recorded a call of `method`.
  void wait_for_call(std::string_view method) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    io_.restart();
    while (agent_calls(method).empty()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no call of " + std::string(method));
      io_.run_for(10ms);
    }
  }
};

using StorageStats = ShimProxyFixture;
using RemoveContainer = ShimProxyFixture;

sr::GetStorageStatsRequest stats_request(std::vector<std::string> ids) {
  sr::GetStorageStatsRequest request;
  for (auto& id : ids) request.add_container_ids(std::move(id));
  return request;
}

sr::RemoveContainerRequest remove_request(std::string id) {
  sr::RemoveContainerRequest request;
  request.set_container_id(std::move(id));
  return request;
}

TEST_F(StorageStats, FailsWithoutALiveGuest) {
  const std::pair<NoGuest, Status> cases[] = {
      {NoGuest::NotRunning, kNotRunning}, {NoGuest::Stopped, kStopped}, {NoGuest::Dead, kUnreachable}};
  for (const auto& [how, expected] : cases) {
    lose_guest(how);
    auto reply = run(extension_->get_storage_stats(request_context(), stats_request({"c1"})));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status(), expected);
  }
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(StorageStats, ForwardsEvenAnEmptyListAndReturnsTheReplyUnchanged) {
  run_sandbox(R"({"GetStorageStats": {"reply": {"stats": [
      {"container_id": "c1", "used_bytes": "4096", "inodes_used": "12"},
      {"container_id": "gone", "used_bytes": "18446744073709551615"}]}}})");
  auto reply = run(extension_->get_storage_stats(request_context(), stats_request({})));
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(reply->stats_size(), 2);
  EXPECT_EQ(reply->stats(0).container_id(), "c1");
  EXPECT_EQ(reply->stats(0).used_bytes(), 4096u);
  EXPECT_EQ(reply->stats(0).inodes_used(), 12u);
  EXPECT_EQ(reply->stats(1).used_bytes(), UINT64_MAX);
  const auto calls = agent_calls("GetStorageStats");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["container_ids"], nlohmann::json::array());
}

TEST_F(StorageStats, CapsTheCallersTimeoutAtFiveSeconds) {
  run_sandbox();
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(2s), std::chrono::nanoseconds(30s)}) {
    ASSERT_TRUE(run(extension_->get_storage_stats(request_context(timeout), stats_request({"c1", "c2"}))));
  }
  const auto calls = agent_calls("GetStorageStats");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["timeout_ns"], 5'000'000'000LL);
  EXPECT_EQ(calls[1]["timeout_ns"], 2'000'000'000LL);
  EXPECT_EQ(calls[2]["timeout_ns"], 5'000'000'000LL);
  EXPECT_EQ(calls[0]["request"]["container_ids"], nlohmann::json::array({"c1", "c2"}));
}

TEST_F(StorageStats, PassesTheClientsErrorOn) {
  run_sandbox(R"({"GetStorageStats": [{"error": {"code": 7, "message": "denied"}}, {"do": "garble"}]})");
  auto denied = run(extension_->get_storage_stats(request_context(), stats_request({"c1"})));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status(), Status(Code::PermissionDenied, "denied"));
  auto garbled = run(extension_->get_storage_stats(request_context(), stats_request({"c1"})));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text().starts_with("Unpack get error ")) << garbled.error().to_string();
}

TEST_F(RemoveContainer, SucceedsWithNothingToReclaimWithoutALiveGuest) {
  const std::pair<NoGuest, std::string_view> cases[] = {
      {NoGuest::NotRunning, "RemoveContainer: sandbox not running, nothing to reclaim"},
      {NoGuest::Stopped, "RemoveContainer: sandbox not running, nothing to reclaim"},
      {NoGuest::Dead, "RemoveContainer: agent unreachable, nothing to reclaim"},
  };
  for (const auto& [how, line] : cases) {
    lose_guest(how);
    EXPECT_TRUE(run(extension_->remove_container(request_context(), remove_request("c1"))));
    EXPECT_TRUE(logged(Level::Warn, line));
  }
  EXPECT_TRUE(logged(Level::Info, "RemoveContainer: id=c1"));
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(RemoveContainer, ACallLostWithTheGuestSucceeds) {
  run_sandbox(R"({"AgentRemoveContainer": {"do": "hang"}})");
  std::optional<TtrpcResult<sr::RemoveContainerResponse>> removed;
  auto removing = [this, &removed]() -> Awaitable<void> {
    removed = co_await extension_->remove_container(request_context(), remove_request("c1"));
  };
  boost::asio::co_spawn(io_, std::move(removing), boost::asio::detached);
  wait_for_call("AgentRemoveContainer");
  shim_->signals.guest_dead.cancel();
  agent_->kill();
  platform::testing::drain(io_);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed) << removed->error().to_string();
  EXPECT_TRUE(logged(Level::Warn, "RemoveContainer: agent became unreachable, nothing to reclaim"));
}

TEST_F(RemoveContainer, PassesALiveGuestsStatusOn) {
  run_sandbox(R"({"AgentRemoveContainer": [{"error": {"code": 7, "message": "denied"}}, {"do": "garble"}]})");
  auto denied = run(extension_->remove_container(request_context(), remove_request("c1")));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status(), Status(Code::PermissionDenied, "denied"));
  auto garbled = run(extension_->remove_container(request_context(), remove_request("c1")));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().status().code, static_cast<std::int32_t>(Code::Unknown));
  EXPECT_TRUE(garbled.error().status().message.starts_with("Unpack get error ")) << garbled.error().to_string();
}

TEST_F(RemoveContainer, CapsTheCallersTimeoutAtThirtySeconds) {
  run_sandbox();
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(2s), std::chrono::nanoseconds(60s)}) {
    ASSERT_TRUE(run(extension_->remove_container(request_context(timeout), remove_request("c7"))));
  }
  const auto calls = agent_calls("AgentRemoveContainer");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["timeout_ns"], 30'000'000'000LL);
  EXPECT_EQ(calls[1]["timeout_ns"], 2'000'000'000LL);
  EXPECT_EQ(calls[2]["timeout_ns"], 30'000'000'000LL);
  EXPECT_EQ(calls[0]["request"]["container_id"], "c7");
}

}  // namespace
}  // namespace kelvo::shim::service::extension
