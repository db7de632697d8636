// RunPodSandbox of sandbox pods through the proxy, before stand-ins of
// containerd (whose answers and received calls the tests script and read),
// the API server and the pod's shim. The CRI end-to-end test runs the same
// path with the real containerd.
#include "cri-proxy/forward/pod_admission.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "annotations/keys.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/shim_stand_in.hpp"
#include "cri-proxy/process/secret_text.hpp"
#include "fakes/kube_apiserver/testing/apiserver_process.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using namespace std::chrono_literals;
using fakes::kube_apiserver::testing::ApiServerProcess;
using nlohmann::json;
using platform::testing::LogCapture;
using testing::call_context;
using testing::calls_to;
using testing::ForwardFixture;
using testing::ShimStandIn;

const std::string kAdmittedSandbox = std::string(64, 'c');
constexpr std::string_view kRunPodSandbox = "/runtime.v1.RuntimeService/RunPodSandbox";

json pod_container(std::string image, std::string memory, std::string storage = "") {
  json requests{{"memory", memory}};
  if (!storage.empty()) requests["ephemeral-storage"] = storage;
  return {{"image", image}, {"resources", {{"requests", requests}}}};
}

// The API server's pods: "sized" asks 1Gi of memory and 1Gi of storage over
// two images, "small" less memory than the carve-out, "bare" nothing at all.
const json kPods = {
    {"default/sized", {{"spec", {{"containers", {pod_container("a", "512Mi", "1Gi"), pod_container("b", "512Mi")}}}}}},
    {"default/small", {{"spec", {{"containers", {pod_container("a", "10Mi")}}}}}},
    {"default/bare", {{"spec", {{"containers", {{{"name", "app"}}}}}}}},
};

std::string sandbox_key(std::string_view name) { return annotations::annotation_key(name); }

cri::RunPodSandboxRequest admission_request(std::string handler, std::string name) {
  cri::RunPodSandboxRequest request;
  request.set_runtime_handler(std::move(handler));
  auto& metadata = *request.mutable_config()->mutable_metadata();
  metadata.set_name(std::move(name));
  metadata.set_namespace_("default");
  metadata.set_uid("uid-1");
  return request;
}

// The RunPodSandbox calls containerd received, once it has received `count` calls in all.
std::vector<fakes::cri_server::RecordedCall> runs_received(fakes::cri_server::ScriptedCri& containerd,
                                                           std::size_t count) {
  if (!containerd.wait_for_calls(count, std::chrono::seconds(5))) return {};
  return calls_to(containerd, kRunPodSandbox);
}

json annotations_sent(const fakes::cri_server::RecordedCall& call) {
  return json::parse(call.request_json)["config"].value("annotations", json::object());
}

bool has_field(const fakes::cri_server::RecordedCall& call, std::string_view name) {
  return std::ranges::any_of(call.metadata, [&](const auto& field) { return field.first == name; });
}

std::vector<std::string> forward_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == kLogTarget) lines.push_back(line.message);
  }
  return lines;
}

std::filesystem::path admission_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

std::shared_ptr<process::KubeClient> kube_client(const std::string& url) {
  process::KubeClientConfig config;
  config.server = boost::urls::url(*boost::urls::parse_absolute_uri(url));
  config.token = process::take_secret(std::string("node-token"));
  auto client = process::create_kube_client(std::move(config));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::make_shared<process::KubeClient>(std::move(*client));
}

// The admission reaching `url` with time from `clock`; the other pod services refuse.
ForwardFixture::PodServicesOf admission_services(std::string url, platform::async::Clock& clock) {
  return [url, &clock](const SandboxMap& sandbox_map) {
    PodServices services = testing::refusing_pod_services();
    services.admission = sandbox_pod_admission(sandbox_map, kube_client(url), clock);
    return services;
  };
}

class PodAdmission : public ::testing::Test {
 protected:
  ~PodAdmission() override { std::filesystem::remove_all(dir_); }

  // RunPodSandbox through the proxy with kubelet's field "x-kubelet", answered in the background.
  std::future<std::pair<::grpc::Status, cri::RunPodSandboxResponse>> run(cri::RunPodSandboxRequest request) {
    return std::async(std::launch::async, [this, request = std::move(request)] {
      auto context = call_context();
      context->AddMetadata("x-kubelet", "1");
      cri::RunPodSandboxResponse response;
      auto status = proxy_.runtime().RunPodSandbox(context.get(), request, &response);
      return std::pair{status, response};
    });
  }

  void answer_sandbox(const std::string& id) {
    cri::RunPodSandboxResponse ran;
    ran.set_pod_sandbox_id(id);
    testing::answer_with(proxy_.containerd(), std::string(kRunPodSandbox), ran);
  }

  std::optional<PodRef> pod_info(const std::string& id) {
    return platform::testing::run(io_, proxy_.members().sandbox_map.pod_info(id));
  }

  std::filesystem::path dir_ = admission_dir("kpa");
  boost::asio::io_context io_;
  ApiServerProcess apiserver_ = ApiServerProcess::start(io_, dir_, {{"token", "node-token"}, {"pods", kPods}});
  ShimStandIn shim_{dir_, R"({"InitGuestMetadata": [{}, {"do": "hang"}]})"};
  platform::async::ManualClock clock_;
  ForwardFixture proxy_{"", admission_services(apiserver_.url(), clock_), clock_};
};

TEST_F(PodAdmission, AnAdmittedPodCarriesItsSizingAndNoneOfKubeletsFields) {
  auto request = admission_request("isolated-sandbox", "sized");
  auto& annotations = *request.mutable_config()->mutable_annotations();
  for (const auto name : {"ephemeral-storage-bytes", "memory-request-bytes", "image-count", "guest-netns",
                          "interface-name", "rnq-exec-enabled", "init-rootfs"}) {
    annotations[sandbox_key(name)] = "9";
  }
  annotations[sandbox_key("isolation-mode")] = "none";
  annotations["example.com/kept"] = "yes";
  proxy_.write_address(kAdmittedSandbox);
  answer_sandbox(kAdmittedSandbox);

  LogCapture capture("info");
  const auto [status, reply] = run(request).get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.pod_sandbox_id(), kAdmittedSandbox);

  const auto sent = runs_received(proxy_.containerd(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(annotations_sent(sent[0]), json({{sandbox_key("isolation-mode"), "isolated"},
                                             {sandbox_key("ephemeral-storage-bytes"), "1073741824"},
                                             {sandbox_key("memory-request-bytes"), "991952896"},
                                             {sandbox_key("image-count"), "2"},
                                             {"example.com/kept", "yes"}}));
  EXPECT_FALSE(has_field(sent[0], "x-kubelet"));
  EXPECT_FALSE(sent[0].deadline_left.has_value()) << "a call of the proxy's own";

  const auto record = pod_info(kAdmittedSandbox);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->memory_request, 1073741824u) << "before the carve-out";
  EXPECT_EQ(record->ephemeral_storage_request, 1073741824u);
  EXPECT_EQ(record->pod_namespace, "default");
  EXPECT_EQ(record->name, "sized");
  EXPECT_EQ(record->uid, "uid-1");

  const auto lines = forward_lines(capture);
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "run_pod_sandbox: ephemeral storage 1073741824 bytes");
  EXPECT_EQ(lines[1],
            "run_pod_sandbox: memory request 1073741824 bytes; guest sized to 991952896 bytes after CMA carve-out for "
            "2 image(s)");
  EXPECT_EQ(lines[2], "run_pod_sandbox: unique image count 2");
  EXPECT_THAT(lines[3], ::testing::StartsWith("run_pod_sandbox RunPodSandboxRequest { config: Some("));
  EXPECT_THAT(lines[4], ::testing::StartsWith("run_pod_sandbox ok sandbox_id=" + kAdmittedSandbox + " elapsed="));
  EXPECT_EQ(lines[5], "run_pod_sandbox: registered pod default/sized uid=uid-1");
  EXPECT_THAT(lines[6],
              ::testing::StartsWith("init_guest_opms skipped sandbox=" + kAdmittedSandbox + ": ttrpc connect unix://"));
}

TEST_F(PodAdmission, SizingAnnotationsFollowTheRequests) {
  struct Case {
    std::string handler;
    std::string name;
    json annotations;
  };
  const Case cases[] = {
      {"confidential-sandbox",
       "small",
       {{sandbox_key("isolation-mode"), "confidential"},
        {sandbox_key("memory-request-bytes"), "0"},
        {sandbox_key("image-count"), "1"}}},
      {"isolated-sandbox", "bare", {{sandbox_key("isolation-mode"), "isolated"}}},
  };
  answer_sandbox(kAdmittedSandbox);
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, reply] = run(admission_request(c.handler, c.name)).get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    const auto sent = runs_received(proxy_.containerd(), ++runs);
    ASSERT_EQ(sent.size(), runs);
    EXPECT_EQ(annotations_sent(sent.back()), c.annotations);
  }
}

TEST_F(PodAdmission, RefusedPodsNeverReachContainerd) {
  const std::string host_network =
      "cri-proxy: hostNetwork is not supported for kelvo-sandbox pods; remove `hostNetwork: true` from the pod spec";
  const std::string no_metadata = "cri-proxy: RunPodSandbox for kelvo-sandbox sandbox is missing pod metadata";
  auto node_network = admission_request("isolated-sandbox", "sized");
  node_network.mutable_config()->mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
      cri::NODE);
  auto node_network_bare = node_network;
  node_network_bare.mutable_config()->clear_metadata();
  auto without_metadata = admission_request("isolated-sandbox", "sized");
  without_metadata.mutable_config()->clear_metadata();
  cri::RunPodSandboxRequest without_config;
  without_config.set_runtime_handler("confidential-sandbox");
  struct Case {
    std::string name;
    cri::RunPodSandboxRequest request;
    ::grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"host network", node_network, ::grpc::StatusCode::INVALID_ARGUMENT, host_network},
      {"host network, no metadata", node_network_bare, ::grpc::StatusCode::INVALID_ARGUMENT, host_network},
      {"no metadata", without_metadata, ::grpc::StatusCode::INVALID_ARGUMENT, no_metadata},
      {"no config", without_config, ::grpc::StatusCode::INVALID_ARGUMENT, no_metadata},
      {"unknown pod", admission_request("isolated-sandbox", "ghost"), ::grpc::StatusCode::UNAVAILABLE,
       "cri-proxy: pod resource lookup for default/ghost: get pod default/ghost: API server answered 404 NotFound: "
       "pods \"ghost\" not found"},
      {"empty name", admission_request("isolated-sandbox", ""), ::grpc::StatusCode::UNAVAILABLE,
       "cri-proxy: pod resource lookup for default/: get pod default/: the pod name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture("info");
    const auto [status, reply] = run(c.request).get();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    const auto lines = forward_lines(capture);
    if (c.message == host_network) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0],
                  ::testing::StartsWith("run_pod_sandbox: rejecting hostNetwork pod: status: InvalidArgument"));
    } else {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    }
  }
  EXPECT_TRUE(proxy_.containerd().calls().empty());
  EXPECT_EQ(apiserver_.requests().size(), 1u) << "only the unknown pod was looked up";
}

TEST_F(PodAdmission, OtherHandlersPassAsTheyCameUnlogged) {
  answer_sandbox(kAdmittedSandbox);
  std::size_t runs = 0;
  for (const std::string handler : {"Confidential-sandbox", "isolated-sandbox ", "", "runc"}) {
    SCOPED_TRACE(handler);
    auto request = admission_request(handler, "sized");
    request.mutable_config()->mutable_annotations()->insert({sandbox_key("memory-request-bytes"), "9"});
    LogCapture capture("trace");
    const auto [status, reply] = run(request).get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    const auto sent = runs_received(proxy_.containerd(), ++runs);
    ASSERT_EQ(sent.size(), runs);
    EXPECT_TRUE(has_field(sent.back(), "x-kubelet"));
    EXPECT_EQ(annotations_sent(sent.back()), json({{sandbox_key("memory-request-bytes"), "9"}}));
    EXPECT_TRUE(forward_lines(capture).empty()) << ::testing::PrintToString(forward_lines(capture));
  }
  EXPECT_TRUE(apiserver_.requests().empty());
}

TEST_F(PodAdmission, ContainerdsRefusalComesBackAndTheMapStaysAsItWas) {
  fakes::cri_server::MethodScript refusal;
  refusal.status = ::grpc::Status(::grpc::StatusCode::ALREADY_EXISTS, "name \"sized\" is reserved");
  proxy_.containerd().script(std::string(kRunPodSandbox), refusal);
  proxy_.write_address(kAdmittedSandbox, shim_.address());
  LogCapture capture("info");
  const auto [status, reply] = run(admission_request("isolated-sandbox", "sized")).get();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(status.error_message(), "name \"sized\" is reserved");
  EXPECT_FALSE(pod_info(kAdmittedSandbox));
  EXPECT_FALSE(platform::testing::run(io_, proxy_.members().sandbox_map.shim_address(kAdmittedSandbox)));
  EXPECT_THAT(forward_lines(capture).back(), ::testing::StartsWith("run_pod_sandbox err=status: AlreadyExists"));
  EXPECT_TRUE(shim_.calls().empty());
}

TEST_F(PodAdmission, TheShimIsAskedOnceRegisteredAndKubeletGetsTheSandboxWhatever) {
  struct Case {
    std::string name;
    bool address;      // the shim's address file is there
    bool hangs;        // the shim holds the call: the clock must pass 15 s
    std::string last;  // the last forward line
  };
  const Case cases[] = {
      {"answered", true, false, "init_guest_opms ok sandbox={}"},
      {"silent", true, true, "init_guest_opms skipped sandbox={}: InitGuestMetadata: "},
      {"no address file", false, false, "run_pod_sandbox ok sandbox_id={} elapsed="},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sandbox = std::string(63, 'd') + std::to_string(++round);
    if (c.address) proxy_.write_address(sandbox, shim_.address());
    answer_sandbox(sandbox);
    const auto calls_before = shim_.calls().size();
    LogCapture capture("info");
    auto answer = run(admission_request("isolated-sandbox", "sized"));
    if (c.hangs) {
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (shim_.calls().size() == calls_before || clock_.sleepers() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the shim never got the call";
        std::this_thread::sleep_for(5ms);
      }
      clock_.advance(kInitGuestMetadataTimeout - 1ms);
      EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "answered before the time-out";
      clock_.advance(1ms);
    }
    const auto [status, reply] = answer.get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.pod_sandbox_id(), sandbox);
    const auto lines = forward_lines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith(fmt::format(fmt::runtime(c.last), sandbox)));
    EXPECT_EQ(std::ranges::count(lines, "run_pod_sandbox: registered pod default/sized uid=uid-1"), c.address ? 1 : 0);
    EXPECT_EQ(pod_info(sandbox).has_value(), c.address);
    EXPECT_EQ(shim_.calls().size(), calls_before + (c.address ? 1 : 0));
  }
  const auto calls = shim_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "InitGuestMetadata");
  EXPECT_EQ(calls[0]["request"], json({{"field_1", std::string(63, 'd') + "1"},
                                       {"request", {{"service_type", "METADATA_SERVICE_TYPE_OPMS"}}}}));
  EXPECT_EQ(calls[0]["timeout_ns"], 15000000000);
  EXPECT_EQ(calls[0]["metadata"], json::array());
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
