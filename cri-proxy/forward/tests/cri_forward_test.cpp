#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using fakes::cri_server::MethodScript;
using platform::testing::LogCapture;
using testing::ForwardFixture;
using ::testing::Contains;
using ::testing::Pair;

constexpr auto kCallLimit = std::chrono::seconds(30);

void limit(::grpc::ClientContext& context, std::chrono::seconds left = kCallLimit) {
  context.set_deadline(std::chrono::system_clock::now() + left);
}

std::vector<std::pair<std::string, std::string>> fields(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : in) out.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  return out;
}

TEST(CriForward, MetadataAndDeadlineGoToContainerdAndItsFieldsComeBackAsHeaders) {
  ForwardFixture fixture;
  MethodScript script;
  script.headers = {{"x-header", "h"}};
  script.trailers = {{"x-trailer", "t"}};
  fixture.containerd().script("/runtime.v1.RuntimeService/Version", script);

  ::grpc::ClientContext context;
  limit(context, std::chrono::seconds(20));
  context.AddMetadata("x-custom", "kept");
  context.AddMetadata("x-trace-bin", std::string("\x00\x01\xff", 3));
  cri::VersionRequest request;
  request.set_version("v1");
  cri::VersionResponse response;
  ASSERT_TRUE(fixture.runtime().Version(&context, request, &response).ok());

  const auto seen = fields(context.GetServerInitialMetadata());
  EXPECT_THAT(seen, Contains(Pair("x-header", "h")));
  EXPECT_THAT(seen, Contains(Pair("x-trailer", "t")));

  ASSERT_TRUE(fixture.containerd().wait_for_calls(1, std::chrono::seconds(5)));
  const auto call = fixture.containerd().calls().at(0);
  EXPECT_EQ(call.method, "/runtime.v1.RuntimeService/Version");
  EXPECT_EQ(call.request_json, R"({"version":"v1"})");
  EXPECT_THAT(call.metadata, Contains(Pair("x-custom", "kept")));
  EXPECT_THAT(call.metadata, Contains(Pair("x-trace-bin", std::string("\x00\x01\xff", 3))));
  for (const char* reserved : {"user-agent", "content-type", "te"}) {
    EXPECT_LE(std::count_if(call.metadata.begin(), call.metadata.end(), [&](const auto& f) { return f.first == reserved; }), 1)
        << reserved;
  }
  ASSERT_TRUE(call.deadline_left);
  EXPECT_LE(*call.deadline_left, std::chrono::seconds(20));
  EXPECT_GT(*call.deadline_left, std::chrono::seconds(10));
}

TEST(CriForward, ContainerdStatusPassesUnchanged) {
  ForwardFixture fixture;
  MethodScript script;
  script.status = ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "not now", std::string("\x01\x02", 2));
  script.trailers = {{"x-why", "busy"}};
  fixture.containerd().script("/runtime.v1.RuntimeService/StopContainer", script);

  ::grpc::ClientContext context;
  limit(context);
  cri::StopContainerResponse response;
  LogCapture capture("info");
  const auto status = fixture.runtime().StopContainer(&context, cri::StopContainerRequest(), &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "not now");
  EXPECT_EQ(status.error_details(), std::string("\x01\x02", 2));
  EXPECT_THAT(fields(context.GetServerTrailingMetadata()), Contains(Pair("x-why", "busy")));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0].message,
              ::testing::MatchesRegex("stop_container err=status: FailedPrecondition, message: \"not now\", details: "
                                      "\\[1, 2\\], metadata: MetadataMap \\{ headers: \\{\"x-why\": \"busy\"\\} \\} "
                                      "elapsed=.*"));
}

TEST(CriForward, RepliesUpToSixteenMebibytesPass) {
  ForwardFixture fixture;
  struct Case {
    std::size_t size;
    ::grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {16'777'216, ::grpc::StatusCode::OK, ""},
      {16'777'217, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 16777217 bytes, the limit is: 16777216 bytes"},
  };
  for (const auto& c : cases) {
    MethodScript script;
    script.reply_size = c.size;
    fixture.containerd().script("/runtime.v1.RuntimeService/ListContainers", script);
    ::grpc::ClientContext context;
    limit(context);
    cri::ListContainersResponse response;
    const auto status = fixture.runtime().ListContainers(&context, cri::ListContainersRequest(), &response);
    EXPECT_EQ(status.error_code(), c.code) << c.size;
    EXPECT_EQ(status.error_message(), c.message) << c.size;
  }
}

TEST(CriForward, ClientCancelReachesContainerdAndLogsNoResult) {
  const std::string method = "/runtime.v1.RuntimeService/StopContainer";
  LogCapture capture("trace");
  {
    ForwardFixture fixture;
    MethodScript script;
    script.delay = std::chrono::seconds(20);
    fixture.containerd().script(method, script);

    ::grpc::ClientContext context;
    limit(context);
    cri::StopContainerRequest request;
    cri::StopContainerResponse response;
    std::promise<::grpc::Status> done;
    fixture.runtime().async()->StopContainer(&context, &request, &response,
                                             [&](::grpc::Status status) { done.set_value(std::move(status)); });
    // Cancel once the call is with containerd.
    EXPECT_TRUE(fixture.containerd().wait_for_request(method, std::chrono::seconds(10)));
    context.TryCancel();
    EXPECT_EQ(done.get_future().get().error_code(), ::grpc::StatusCode::CANCELLED);

    ASSERT_TRUE(fixture.containerd().wait_for_calls(1, std::chrono::seconds(10)));
    EXPECT_TRUE(fixture.containerd().calls().at(0).cancelled);
  }
  // The proxy's server, shut down with the fixture, waited for the call to end there.
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.message.starts_with("stop_container")) lines.push_back(line.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("stop_container StopContainerRequest { container_id: \"\", timeout: 0 }"));
}

struct AbandonedCase {
  std::string name;
  bool client_cancels;  // otherwise the call's deadline passes while containerd holds it
  ::grpc::StatusCode code;
};

TEST(CriForward, AnAbandonedCallEndsAtContainerdAndIsFreed) {
  const std::string method = "/runtime.v1.ImageService/ImageFsInfo";
  const std::vector<AbandonedCase> cases = {
      {"client cancels", true, ::grpc::StatusCode::CANCELLED},
      {"deadline passes", false, ::grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  for (const auto& c : cases) {
    ForwardFixture fixture;
    MethodScript script;
    script.delay = std::chrono::seconds(20);
    fixture.containerd().script(method, script);

    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         (c.client_cancels ? kCallLimit : std::chrono::milliseconds(500)));
    cri::ImageFsInfoRequest request;
    cri::ImageFsInfoResponse response;
    std::promise<::grpc::Status> done;
    fixture.images().async()->ImageFsInfo(&context, &request, &response,
                                          [&](::grpc::Status status) { done.set_value(std::move(status)); });
    EXPECT_TRUE(fixture.containerd().wait_for_request(method, std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(fixture.proxy().calls_in_flight(), 1u) << c.name;
    if (c.client_cancels) context.TryCancel();
    EXPECT_EQ(done.get_future().get().error_code(), c.code) << c.name;

    ASSERT_TRUE(fixture.containerd().wait_for_calls(1, std::chrono::seconds(10))) << c.name;
    EXPECT_TRUE(fixture.containerd().calls().at(0).cancelled) << c.name;
    // The proxy frees the call once containerd's end has come back.
    const auto started = std::chrono::steady_clock::now();
    while (fixture.proxy().calls_in_flight() != 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fixture.proxy().calls_in_flight(), 0u) << c.name;
  }
}

TEST(CriForward, ContainerdDownIsUnavailableAndTheSameProxyRecovers) {
  ForwardFixture fixture;
  fixture.stop_containerd();
  {
    ::grpc::ClientContext context;
    limit(context);
    cri::VersionResponse response;
    EXPECT_EQ(fixture.runtime().Version(&context, cri::VersionRequest(), &response).error_code(),
              ::grpc::StatusCode::UNAVAILABLE);
  }
  fixture.start_containerd();
  const auto started = std::chrono::steady_clock::now();
  ::grpc::Status status;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(2)) {
    ::grpc::ClientContext context;
    limit(context);
    cri::VersionResponse response;
    status = fixture.runtime().Version(&context, cri::VersionRequest(), &response);
    if (status.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST(CriForward, TheApiStreamingMethodsAreNotServed) {
  ForwardFixture fixture;
  ::grpc::GenericStub stub(fixture.proxy_channel());
  ::grpc::ClientContext context;
  limit(context);
  ::grpc::Slice empty("");
  ::grpc::ByteBuffer request(&empty, 1);
  ::grpc::ByteBuffer response;
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&context, "/runtime.v1.RuntimeService/StreamPodSandboxes", ::grpc::StubOptions(), &request,
                 &response, [&](::grpc::Status status) { done.set_value(std::move(status)); });
  EXPECT_EQ(done.get_future().get().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(fixture.containerd().calls().empty());
}

struct EventsCase {
  std::string name;
  int events;
  ::grpc::Status end;
  std::vector<std::string> lines;
};

TEST(ContainerEvents, EventsAndTheFinalStatusPassWithoutContainerdHeaders) {
  const std::vector<EventsCase> cases = {
      {"three then end", 3, ::grpc::Status::OK,
       {"get_container_events start", "get_container_events stream opened"}},
      {"two then a status", 2, ::grpc::Status(::grpc::StatusCode::ABORTED, "gone away"),
       {"get_container_events start", "get_container_events stream opened"}},
      {"refused at once", 0, ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method GetContainerEvents"),
       {"get_container_events start",
        "get_container_events err=status: Unimplemented, message: \"unknown method GetContainerEvents\", details: [], "
        "metadata: MetadataMap { headers: {} }"}},
  };
  for (const auto& c : cases) {
    ForwardFixture fixture;
    MethodScript script;
    script.events = c.events;
    script.status = c.end;
    script.headers = {{"x-stream-header", "h"}};
    fixture.containerd().script("/runtime.v1.RuntimeService/GetContainerEvents", script);
    LogCapture capture("trace");

    ::grpc::ClientContext context;
    limit(context);
    auto reader = fixture.runtime().GetContainerEvents(&context, cri::GetEventsRequest());
    std::vector<std::string> received;
    cri::ContainerEventResponse event;
    while (reader->Read(&event)) received.push_back(event.container_id());
    const auto status = reader->Finish();

    std::vector<std::string> expected;
    for (int i = 0; i < c.events; ++i) expected.push_back("event-" + std::to_string(i));
    EXPECT_EQ(received, expected) << c.name;
    EXPECT_EQ(status.error_code(), c.end.error_code()) << c.name;
    EXPECT_EQ(status.error_message(), c.end.error_message()) << c.name;
    EXPECT_THAT(fields(context.GetServerInitialMetadata()), ::testing::Not(Contains(Pair("x-stream-header", "h"))))
        << c.name;
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.level, platform::log::Level::Info);
      lines.push_back(line.message);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(ContainerEvents, ClientCancelEndsTheContainerdStream) {
  ForwardFixture fixture;
  MethodScript script;
  script.events = 1;
  script.delay = std::chrono::seconds(20);
  fixture.containerd().script("/runtime.v1.RuntimeService/GetContainerEvents", script);
  ::grpc::ClientContext context;
  limit(context);
  auto reader = fixture.runtime().GetContainerEvents(&context, cri::GetEventsRequest());
  EXPECT_TRUE(fixture.containerd().wait_for_request("/runtime.v1.RuntimeService/GetContainerEvents",
                                                    std::chrono::seconds(10)));
  context.TryCancel();
  cri::ContainerEventResponse event;
  while (reader->Read(&event)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(fixture.containerd().wait_for_calls(1, std::chrono::seconds(10)));
  EXPECT_TRUE(fixture.containerd().calls().at(0).cancelled);
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
