#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/recording_pod_services.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using fakes::cri_server::MethodScript;
using platform::testing::LogCapture;
using testing::call_context;
using testing::calls_to;
using testing::ForwardFixture;
using testing::RecordingPodServices;

const std::string kSandbox = std::string(64, 'a');
const std::string kOtherSandbox = std::string(64, 'b');
constexpr std::string_view kRemove = "/runtime.v1.RuntimeService/RemovePodSandbox";
constexpr std::string_view kUpdate = "/runtime.v1.RuntimeService/UpdatePodSandboxResources";
constexpr std::string_view kRun = "/runtime.v1.RuntimeService/RunPodSandbox";

std::vector<std::string> log_messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) out.push_back(line.message);
  return out;
}

::grpc::Status update(ForwardFixture& fixture, const std::string& id) {
  cri::UpdatePodSandboxResourcesRequest request;
  request.set_pod_sandbox_id(id);
  cri::UpdatePodSandboxResourcesResponse response;
  return fixture.runtime().UpdatePodSandboxResources(call_context().get(), request, &response);
}

::grpc::Status remove(ForwardFixture& fixture, const std::string& id) {
  cri::RemovePodSandboxRequest request;
  request.set_pod_sandbox_id(id);
  cri::RemovePodSandboxResponse response;
  return fixture.runtime().RemovePodSandbox(call_context().get(), request, &response);
}

TEST(PodSandboxCalls, ResizingAMappedSandboxIsRefusedWithoutContainerd) {
  ForwardFixture fixture;
  fixture.register_sandbox(kSandbox);
  LogCapture capture("trace");

  const auto refused = update(fixture, kSandbox);
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "kelvo-sandbox sandbox " + kSandbox +
                                         ": CPU and memory cannot be resized after allocation; delete and recreate "
                                         "the pod to change resources");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, platform::log::Level::Info);
  EXPECT_EQ(capture.lines()[0].message, "update_pod_sandbox_resources rejected for kelvo sandbox " + kSandbox +
                                            ": CPU and memory cannot be resized after allocation");

  // A sandbox of another runtime is forwarded, under the call log.
  EXPECT_TRUE(update(fixture, kOtherSandbox).ok());
  ASSERT_TRUE(fixture.containerd().wait_for_calls(1, std::chrono::seconds(5)));
  const auto forwarded = calls_to(fixture.containerd(), kUpdate);
  ASSERT_EQ(forwarded.size(), 1u) << "the refused call never reached containerd";
  EXPECT_THAT(forwarded[0].request_json, ::testing::HasSubstr(kOtherSandbox));
  EXPECT_THAT(log_messages(capture),
              ::testing::Contains(::testing::StartsWith("update_pod_sandbox_resources ok elapsed=")));
}

TEST(PodSandboxCalls, RemovalDropsTheEntryAndItsContainersOnlyAfterContainerdsSuccess) {
  ForwardFixture fixture;
  fixture.register_sandbox(kSandbox);
  fixture.register_sandbox(kOtherSandbox);
  auto records = fixture.members().kelvo_containers;
  auto cache = fixture.members().storage_stats;
  records.insert("c1", kSandbox);
  records.insert("c2", kSandbox);
  records.insert("other", kOtherSandbox);
  cache.merge({"c1", "other"}, {SandboxReport{kSandbox, {"c1"}, {{"c1", {1, 1}}}},
                                SandboxReport{kOtherSandbox, {"other"}, {{"other", {2, 2}}}}});

  MethodScript refusal;
  refusal.status = ::grpc::Status(::grpc::StatusCode::UNKNOWN, "sandbox container is not fully stopped");
  fixture.containerd().script(std::string(kRemove), refusal);
  EXPECT_EQ(remove(fixture, kSandbox).error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(update(fixture, kSandbox).error_code(), ::grpc::StatusCode::FAILED_PRECONDITION) << "still mapped";
  EXPECT_EQ(records.find("c1"), kSandbox);

  fixture.containerd().script(std::string(kRemove), MethodScript{});
  {
    LogCapture capture("trace");
    EXPECT_TRUE(remove(fixture, kSandbox).ok());
    const auto lines = log_messages(capture);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], ::testing::StartsWith("remove_pod_sandbox ok elapsed="));
    EXPECT_EQ(lines[2], "sandbox map: removed " + kSandbox);
    EXPECT_EQ(capture.lines()[2].target, "kelvo_sandbox_cri_proxy::sandbox_map");
  }
  EXPECT_TRUE(update(fixture, kSandbox).ok()) << "no longer mapped: forwarded";
  EXPECT_EQ(records.find("c1"), std::nullopt);
  EXPECT_EQ(records.find("c2"), std::nullopt);
  EXPECT_EQ(cache.find("c1"), std::nullopt);
  EXPECT_EQ(records.find("other"), kOtherSandbox) << "another sandbox keeps its records";
  EXPECT_EQ(cache.find("other"), (StorageFigures{2, 2}));

  LogCapture again("info");
  EXPECT_TRUE(remove(fixture, kSandbox).ok());
  EXPECT_TRUE(again.lines().empty()) << "nothing left to remove";
}

TEST(PodSandboxCalls, StopKeepsTheEntryAndQueriesWriteNothing) {
  ForwardFixture fixture;
  fixture.register_sandbox(kSandbox);
  cri::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(kSandbox);
  cri::StopPodSandboxResponse stopped;
  ASSERT_TRUE(fixture.runtime().StopPodSandbox(call_context().get(), stop, &stopped).ok());
  EXPECT_EQ(update(fixture, kSandbox).error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);

  LogCapture capture("trace");
  cri::PodSandboxStatusRequest status;
  status.set_pod_sandbox_id(kSandbox);
  cri::PodSandboxStatusResponse status_reply;
  EXPECT_TRUE(fixture.runtime().PodSandboxStatus(call_context().get(), status, &status_reply).ok());
  cri::ListPodSandboxResponse listed;
  EXPECT_TRUE(fixture.runtime().ListPodSandbox(call_context().get(), cri::ListPodSandboxRequest(), &listed).ok());
  EXPECT_TRUE(capture.lines().empty());
}

cri::RunPodSandboxRequest pod(const std::string& handler) {
  cri::RunPodSandboxRequest request;
  request.set_runtime_handler(handler);
  request.mutable_config()->mutable_metadata()->set_name("web");
  return request;
}

TEST(PodSandboxCalls, SandboxPodsGoThroughAdmissionUnderTheInfoCallLogAndOthersPassUnlogged) {
  auto services = std::make_shared<RecordingPodServices>();
  ForwardFixture fixture("", PodServices(services, services, services));
  cri::RunPodSandboxResponse ran;
  ran.set_pod_sandbox_id("new-sandbox");
  testing::answer_with(fixture.containerd(), std::string(kRun), ran);

  for (const std::string handler : {"runc", "isolated-sandbox", "confidential-sandbox"}) {
    SCOPED_TRACE(handler);
    const auto admitted_before = services->admissions().size();
    LogCapture capture("info");
    cri::RunPodSandboxResponse reply;
    ASSERT_TRUE(fixture.runtime().RunPodSandbox(call_context().get(), pod(handler), &reply).ok());
    EXPECT_EQ(reply.pod_sandbox_id(), "new-sandbox");
    EXPECT_EQ(services->admissions().size(), admitted_before + (handler == "runc" ? 0 : 1));
    const auto lines = log_messages(capture);
    if (handler == "runc") {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::StartsWith("run_pod_sandbox RunPodSandboxRequest { config: Some("));
    EXPECT_THAT(lines[1], ::testing::StartsWith("run_pod_sandbox ok sandbox_id=new-sandbox elapsed="));
  }
  ASSERT_TRUE(fixture.containerd().wait_for_calls(3, std::chrono::seconds(5)));
  EXPECT_EQ(calls_to(fixture.containerd(), kRun).size(), 3u);

  // An admission that refuses: kubelet gets its status, containerd nothing.
  services->admission_refusal = ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "host network");
  cri::RunPodSandboxResponse reply;
  const auto refused = fixture.runtime().RunPodSandbox(call_context().get(), pod("isolated-sandbox"), &reply);
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "host network");
  EXPECT_EQ(calls_to(fixture.containerd(), kRun).size(), 3u);
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
