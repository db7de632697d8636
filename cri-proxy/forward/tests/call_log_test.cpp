#include "cri-proxy/forward/call_log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/debug_form.hpp"
#include "cri-proxy/forward/elapsed_text.hpp"
#include "cri/runtime/v1/api.pb.h"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using platform::testing::LogCapture;

std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) out.push_back(line.message);
  return out;
}

std::string update_runtime_config_form(std::string_view pod_cidr) {
  cri::UpdateRuntimeConfigRequest request;
  request.mutable_runtime_config()->mutable_network_config()->set_pod_cidr(std::string(pod_cidr));
  return debug_form(request);
}

TEST(CallLog, RequestLineIsCutOnACharacterBoundaryWithinOneHundredBytes) {
  const std::string ascii100(100, 'a');
  const std::string ascii97(97, 'a');
  struct Case {
    std::string name;
    std::string form;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"100 bytes whole", ascii100, "x " + ascii100},
      {"101 bytes cut", ascii100 + "b", "x " + ascii100 + "..."},
      {"4-byte character from byte 98", ascii97 + "\xF0\x9F\x98\x80" + "tail", "x " + ascii97 + "..."},
      {"3-byte character from byte 99", ascii97 + "a\xE2\x82\xAC" + "tail", "x " + ascii97 + "a..."},
      {"2-byte character from byte 100", ascii97 + "aa\xC3\xA9" + "tail", "x " + ascii97 + "aa..."},
      {"nested request cut after NetworkConfig", update_runtime_config_form("10.10.0.0/16"),
       "x UpdateRuntimeConfigRequest { runtime_config: Some(RuntimeConfig { network_config: Some(NetworkConfig..."},
      {"request without runtime_config", debug_form(cri::UpdateRuntimeConfigRequest()),
       "x UpdateRuntimeConfigRequest { runtime_config: None }"},
  };
  platform::async::ManualClock clock;
  for (const auto& c : cases) {
    LogCapture capture("trace");
    CallLog log("x", [&] { return c.form; }, clock);
    EXPECT_THAT(messages(capture), ::testing::ElementsAre(c.line)) << c.name;
  }
  EXPECT_EQ(update_runtime_config_form("10.10.0.0/16").size(), 135u);
  EXPECT_EQ(debug_form(cri::UpdateRuntimeConfigRequest()).size(), 51u);
}

TEST(CallLog, WithTraceOffOnlyTheErrLineIsWrittenAndNothingIsRendered) {
  LogCapture capture("info");
  platform::async::ManualClock clock;
  bool rendered = false;
  CallLog failing("update_runtime_config", [&] { rendered = true; return std::string(); }, clock);
  clock.advance(std::chrono::milliseconds(250));
  failing.err(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down"), {});
  CallLog succeeding("update_runtime_config", [&] { rendered = true; return std::string(); }, clock);
  succeeding.ok();
  EXPECT_FALSE(rendered);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, platform::log::Level::Error);
  EXPECT_EQ(capture.lines()[0].target, kLogTarget);
  EXPECT_EQ(capture.lines()[0].message,
            "update_runtime_config err=status: Unavailable, message: \"down\", details: [], metadata: MetadataMap { "
            "headers: {} } elapsed=250ms");
}

TEST(CallLog, LinesAtTraceAndAtInfo) {
  platform::async::ManualClock clock;
  {
    LogCapture capture("trace");
    CallLog log("exec", [] { return std::string("ExecRequest"); }, clock);
    clock.advance(std::chrono::nanoseconds(1'500'000'000));
    log.ok();
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].level, platform::log::Level::Trace);
    EXPECT_EQ(capture.lines()[1].level, platform::log::Level::Trace);
    EXPECT_EQ(capture.lines()[1].message, "exec ok elapsed=1.5s");
  }
  LogCapture capture("info");
  CallLog log("run_pod_sandbox", [] { return std::string("RunPodSandboxRequest"); }, clock, CallLogLevel::Info);
  log.err(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone"), {});
  EXPECT_THAT(messages(capture), ::testing::ElementsAre("run_pod_sandbox RunPodSandboxRequest",
                                                        ::testing::StartsWith("run_pod_sandbox err=status: NotFound")));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.level, platform::log::Level::Info);
}

TEST(CallLog, StatusRenderingShowsCodeMessageDetailsAndMetadata) {
  const ::grpc::Status status(::grpc::StatusCode::FAILED_PRECONDITION, "no \"x\"\n", std::string("\x01\x02", 2));
  const Metadata metadata = {{"k", "v"}, {"trace-bin", std::string("\x00\xff", 2)}};
  EXPECT_EQ(status_text(status, metadata),
            "status: FailedPrecondition, message: \"no \\\"x\\\"\\n\", details: [1, 2], metadata: MetadataMap { "
            "headers: {\"k\": \"v\", \"trace-bin\": [0, 255]} }");
}

// Texts from peers are shown as every quoted value is: bytes that are not
// UTF-8 and invisible characters are escaped, never written raw.
TEST(CallLog, PeerTextsAreEscapedAsEveryQuotedValue) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"bad \xFF byte", R"("bad \xFF byte")"},
      {"line\xE2\x80\xA8separator", R"("line\u{2028}separator")"},
      {"next\xC2\x85line", R"("next\u{85}line")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(status_text(::grpc::Status(::grpc::StatusCode::INTERNAL, text), {}),
              fmt::format("status: Internal, message: {}, details: [], metadata: MetadataMap {{ headers: {{}} }}",
                          shown));
    cri::ExecSyncRequest exec;
    exec.set_container_id(text);
    EXPECT_EQ(debug_form(exec), fmt::format("ExecSyncRequest {{ container_id: {}, cmd: [], timeout: 0 }}", shown));
  }
}

TEST(CallLog, ElapsedRendering) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(1'500'000'000), "1.5s"},     {nanoseconds(2'000'000'000), "2s"},
      {nanoseconds(12'000'347'000), "12.000347s"}, {nanoseconds(3'040'001), "3.040001ms"},
      {nanoseconds(250'000'000), "250ms"},     {nanoseconds(850'000), "850\u00b5s"},
      {nanoseconds(1'200), "1.2\u00b5s"},      {nanoseconds(420), "420ns"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(elapsed_text(elapsed), text);
}

TEST(DebugForm, NestedMessagesListsMapsAndEmptyTypes) {
  cri::ExecSyncRequest exec;
  exec.set_container_id("c\"1");
  exec.add_cmd("ls");
  exec.add_cmd("-l");
  exec.set_timeout(5);
  EXPECT_EQ(debug_form(exec), "ExecSyncRequest { container_id: \"c\\\"1\", cmd: [\"ls\", \"-l\"], timeout: 5 }");
  EXPECT_EQ(debug_form(cri::ListMetricDescriptorsRequest()), "ListMetricDescriptorsRequest");
  cri::StatusResponse status;
  (*status.mutable_info())["a"] = "b";
  EXPECT_EQ(debug_form(status),
            "StatusResponse { status: None, info: {\"a\": \"b\"}, runtime_handlers: [], features: None }");
}

TEST(DebugForm, CredentialsNeverAppearOnlyTheUsername) {
  cri::PullImageRequest pull;  // no ImageSpec: the credentials start early in the form
  auto& auth = *pull.mutable_auth();
  auth.set_username("USERNAME-MARK");
  auth.set_password("PASSWORD-MARK");
  auth.set_auth("AUTH-MARK");
  auth.set_server_address("registry.example");
  auth.set_identity_token("IDENTITY-MARK");
  auth.set_registry_token("REGISTRY-MARK");
  const std::string form = debug_form(pull);
  for (const char* secret : {"PASSWORD-MARK", "AUTH-MARK", "IDENTITY-MARK", "REGISTRY-MARK"}) {
    EXPECT_EQ(form.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(form.find("USERNAME-MARK"), std::string::npos);

  LogCapture capture("trace");
  platform::async::ManualClock clock;
  CallLog log("pull_image", [&] { return debug_form(pull); }, clock);
  log.err(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "denied"), {});
  for (const auto& line : capture.lines()) {
    for (const char* secret : {"PASSWORD-MARK", "AUTH-MARK", "IDENTITY-MARK", "REGISTRY-MARK"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  EXPECT_TRUE(capture.contains("USERNAME-MARK"));
}

TEST(DebugForm, EnvironmentValuesNeverAppearOnlyTheirNames) {
  cri::CreateContainerRequest create;
  auto& env = *create.mutable_config()->add_envs();
  env.set_key("DB_PASSWORD");
  env.set_value("ENV-VALUE-MARK");
  const std::string form = debug_form(create);
  EXPECT_EQ(form.find("ENV-VALUE-MARK"), std::string::npos) << form;
  EXPECT_NE(form.find("envs: [KeyValue { key: \"DB_PASSWORD\", value: [redacted] }]"), std::string::npos) << form;
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
