// A pod of this runtime's handler run by the real containerd, its containers
// handled through the proxy.
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/busybox_image.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::testing::LogCapture;
using platform::testing::PrivateContainerd;
using testing::call_context;

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

cri::PodSandboxConfig pod_config(const fs::path& logs) {
  cri::PodSandboxConfig config;
  config.mutable_metadata()->set_name("web");
  config.mutable_metadata()->set_namespace_("default");
  config.mutable_metadata()->set_uid("uid-web");
  config.set_log_directory(logs.string());
  config.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(cri::NODE);
  return config;
}

TEST(PodSandboxCallsRealContainerd, AnIsolatedSandboxPodThroughTheProxy) {
  if (!PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
  auto started = PrivateContainerd::start(PrivateContainerd::debian(), PrivateContainerd::Mode::Cri);
  ASSERT_TRUE(started) << started.error().to_string();
  auto& containerd = **started;
  const auto imported =
      platform::testing::import_busybox_image(containerd, PrivateContainerd::kSandboxImage, {"/bin/sleep", "2147483647"});
  ASSERT_TRUE(imported) << imported.error().to_string();

  // The pod, run directly: the proxy's admission would read it from an API server.
  auto direct = cri::RuntimeService::NewStub(
      ::grpc::CreateChannel("unix:" + containerd.grpc_address(), ::grpc::InsecureChannelCredentials()));
  cri::RunPodSandboxRequest run_pod;
  *run_pod.mutable_config() = pod_config(containerd.dir() / "logs");
  run_pod.set_runtime_handler("isolated-sandbox");
  cri::RunPodSandboxResponse ran;
  const auto ran_status = direct->RunPodSandbox(call_context().get(), run_pod, &ran);
  ASSERT_TRUE(ran_status.ok()) << ran_status.error_message() << "\n" << file_text(containerd.log_path());
  const std::string sandbox = ran.pod_sandbox_id();

  // Its shim, as the sandbox's "address" file names it.
  boost::asio::io_context io;
  const fs::path shim_socket = containerd.dir() / "shim.sock";
  const fs::path shim_record = containerd.dir() / "shim.record";
  auto shim = platform::testing::spawn_ready(
      io, platform::process::Command({build_paths::kFakeShimProxyExecutable, "--socket", shim_socket.string(), "--record",
                                      shim_record.string()}));
  testing::ForwardFixture proxy(containerd.grpc_address());
  proxy.register_sandbox(sandbox, PodRef{"web", "default", "uid-web"}, "unix://" + shim_socket.string());

  // CreateContainer records the reply's id with the sandbox.
  cri::CreateContainerRequest create;
  create.set_pod_sandbox_id(sandbox);
  create.mutable_config()->mutable_metadata()->set_name("app");
  create.mutable_config()->mutable_image()->set_image(PrivateContainerd::kSandboxImage);
  create.mutable_config()->set_log_path("app.log");
  *create.mutable_sandbox_config() = run_pod.config();
  cri::CreateContainerResponse created;
  const auto created_status = proxy.runtime().CreateContainer(call_context().get(), create, &created);
  ASSERT_TRUE(created_status.ok()) << created_status.error_message() << "\n" << file_text(containerd.log_path());
  const std::string container = created.container_id();
  auto records = proxy.members().kelvo_containers;
  EXPECT_EQ(records.find(container), sandbox);

  {
    LogCapture capture("trace");
    cri::UpdateContainerResourcesRequest update;
    update.set_container_id(container);
    update.mutable_linux()->set_cpu_shares(512);
    cri::UpdateContainerResourcesResponse updated;
    const auto refused = proxy.runtime().UpdateContainerResources(call_context().get(), update, &updated);
    EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "kelvo-sandbox container " + container +
                                           ": CPU and memory cannot be resized after allocation; delete and "
                                           "recreate the pod to change resources");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, platform::log::Level::Info);
  }

  cri::RemoveContainerRequest remove;
  remove.set_container_id(container);
  cri::RemoveContainerResponse removed;
  for (int round = 0; round < 2; ++round) {
    const auto status = proxy.runtime().RemoveContainer(call_context().get(), remove, &removed);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  std::vector<json> calls;
  for (auto& line : fakes::guest_agent::testing::read_records(shim_record)) {
    if (line.contains("method")) calls.push_back(std::move(line));
  }
  ASSERT_EQ(calls.size(), 1u) << "the second removal sends nothing";
  EXPECT_EQ(calls[0]["method"], "RemoveContainer");
  EXPECT_EQ(calls[0]["request"], json({{"container_id", container}}));
  EXPECT_EQ(calls[0]["timeout_ns"], 35000000000);
  EXPECT_EQ(calls[0]["metadata"], json::array());

  // Stopping keeps the entry: a resize is still refused.
  records.insert("later", sandbox);
  cri::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(sandbox);
  cri::StopPodSandboxResponse stopped;
  const auto stop_status = proxy.runtime().StopPodSandbox(call_context().get(), stop, &stopped);
  ASSERT_TRUE(stop_status.ok()) << stop_status.error_message();
  EXPECT_TRUE((platform::testing::run(io, proxy.members().sandbox_map.shim_address(sandbox))).has_value());

  LogCapture capture("trace");
  cri::RemovePodSandboxRequest remove_pod;
  remove_pod.set_pod_sandbox_id(sandbox);
  cri::RemovePodSandboxResponse removed_pod;
  const auto remove_status = proxy.runtime().RemovePodSandbox(call_context().get(), remove_pod, &removed_pod);
  ASSERT_TRUE(remove_status.ok()) << remove_status.error_message();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1].message, ::testing::StartsWith("remove_pod_sandbox ok elapsed="));
  EXPECT_EQ(lines[2].message, "sandbox map: removed " + sandbox);
  EXPECT_FALSE((platform::testing::run(io, proxy.members().sandbox_map.shim_address(sandbox))).has_value());
  EXPECT_EQ(records.find("later"), std::nullopt) << "the sandbox's records went with it";
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
