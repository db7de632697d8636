// kubelet's calls for one pod, made by the CRI client stand-in through the
// CRI proxy's socket, in front of containerd 1.7.13 whose CRI plugin runs
// the pod through this program's shim and the shim's stand-ins. The program
// runs in a mount namespace of its own with fresh /run, /var/lib and
// /etc/containerd; containerd and its shims in a network namespace of their own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/kube_apiserver/testing/apiserver_process.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/busybox_image.hpp"
#include "cri-proxy/end_to_end/cri_sandbox_node.hpp"
#include "platform/testing/netns_relay.hpp"
#include "platform/testing/node_kubeconfig.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "shim/state/state_file.hpp"

namespace kelvo::cri_proxy::end_to_end {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fakes::kube_apiserver::testing::ApiServerProcess;
using platform::testing::CriSandboxNode;

[[maybe_unused]] auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(
    new platform::testing::PrivateMounts(std::vector<std::string>{"/run", "/var/lib", "/etc/containerd"}));

constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr const char* kImage = platform::testing::PrivateContainerd::kSandboxImage;
constexpr const char* kPodUid = "6f2c1d7e-3b8a-4c55-9e0f-1a2b3c4d5e6f";
constexpr const char* kProxySocket = "/run/kelvo-sandbox/proxy/cri.sock";
constexpr const char* kKubeconfig = "/var/lib/kubelet/kubeconfig";

std::string file_text(const fs::path& path) {
  return platform::fs::read_file(path, platform::testing::kFileMaxBytes).value_or("");
}

// Polls `holds` until it is true or the limit has passed.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The CRI proxy as the node runs it: this executable in cri-proxy mode,
// its log in a file of its own run; SIGTERM at the end.
class ProxyProcess {
 public:
  ProxyProcess(boost::asio::io_context& io, const std::string& containerd_socket, fs::path log) : log_(std::move(log)) {
    const platform::fs::UniqueFd err(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    platform::process::Command command(
        {build_paths::kShimExecutable, "cri-proxy", "--listen", kProxySocket, "--containerd", containerd_socket});
    command.in = platform::process::Stdio::null();
    command.err = platform::process::Stdio::fd(err.get());
    auto spawned = platform::process::spawn(io.get_executor(), command);
    if (!spawned) throw std::runtime_error(spawned.error().to_string());
    child_.emplace(std::move(*spawned));
    io_ = &io;
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess() {
    (void)child_->kill(SIGTERM);
    (void)platform::testing::run(*io_, child_->wait(), kWaitLimit);
  }

  // Whether its log shows `line` within the limit.
  bool logged(const std::string& line) const {
    return eventually([&] { return file_text(log_).find(line) != std::string::npos; });
  }

 private:
  fs::path log_;
  boost::asio::io_context* io_ = nullptr;
  std::optional<platform::process::Child> child_;
};

// One call of the CRI client stand-in: its JSON reply and whether it succeeded.
struct Reply {
  json body;
  bool ok = false;
};

class CriEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CriSandboxNode::available()) {
      GTEST_SKIP() << "containerd 1.7.13 or the CNI plugins are not installed (scripts/install-deps)";
    }
    auto node = CriSandboxNode::start(std::string(agent_script_));
    ASSERT_TRUE(node) << node.error().to_string();
    node_ = std::move(*node);
    apiserver_.emplace(ApiServerProcess::start(io_, node_->containerd().dir(), api_server_script()));
    fs::create_directories(fs::path(kKubeconfig).parent_path());
    ASSERT_TRUE(platform::fs::write_file(kKubeconfig, platform::testing::node_kubeconfig("e2e-token", apiserver_->url())));
    pod_file_ = node_->containerd().dir() / "pod.json";
    write_pod(R"({"kelvo-sandbox.io/isolation-mode": "isolated"})");
    rules_before_ = rules();
  }

  void TearDown() override {
    proxy_.reset();
    apiserver_.reset();
    node_.reset();
    fs::remove(kKubeconfig);
  }

  // The API server's object of the pod: one container asking 1Gi of memory
  // and 512Mi of ephemeral storage.
  static json api_server_script() {
    const json requests = {{"memory", "1Gi"}, {"ephemeral-storage", "512Mi"}};
    const json container = {{"name", "app"}, {"image", kImage}, {"resources", {{"requests", requests}}}};
    return {{"token", "e2e-token"}, {"pods", {{"default/web", {{"spec", {{"containers", {container}}}}}}}}};
  }

  void write_pod(const std::string& annotations) const {
    const json pod = {
        {"metadata", {{"name", "web"}, {"namespace", "default"}, {"uid", kPodUid}}},
        {"log_directory", (node_->containerd().dir() / "logs").string()},
        {"linux", {{"cgroup_parent", "kubepods-besteffort-pod6f2c1d7e_3b8a_4c55_9e0f_1a2b3c4d5e6f.slice"}}},
        {"annotations", json::parse(annotations)}};
    ASSERT_TRUE(platform::fs::write_file(pod_file_, pod.dump()));
  }

  void start_proxy() {
    proxy_.reset();
    proxy_.emplace(io_, node_->containerd().grpc_address(), proxy_log());
    ASSERT_TRUE(proxy_->logged("kelvo_containers: rebuilt with")) << file_text(proxy_log());
  }

  fs::path proxy_log() const { return node_->containerd().dir() / "proxy.log"; }
  std::string containerd_log() const { return "containerd log:\n" + file_text(node_->containerd().log_path()); }

  // The CRI client stand-in's call on `socket`.
  Reply cri_on(const std::string& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {build_paths::kCriClientExecutable, "--address", socket});
    auto out = platform::testing::run(io_,
                                      platform::process::output(platform::process::Command(std::move(args)),
                                                                platform::testing::kCommandOutputMaxBytes),
                                      std::chrono::seconds(150));
    if (!out) throw std::runtime_error(out.error().to_string());
    return {json::parse(out->out), out->status.success()};
  }
  Reply cri(std::vector<std::string> args) { return cri_on(kProxySocket, std::move(args)); }
  Reply cri_direct(std::vector<std::string> args) {
    return cri_on(node_->containerd().grpc_address(), std::move(args));
  }

  // A command run in the network namespace `netns`.
  std::string in_netns(const std::string& netns, std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/nsenter", "--net=" + netns, "--"});
    auto out = platform::testing::run(io_, platform::process::output(platform::process::Command(std::move(command)),
                                                                     platform::testing::kCommandOutputMaxBytes));
    if (!out || !out->status.success()) throw std::runtime_error("nsenter failed");
    return out->out;
  }

  // The packet-filter rules and chains of its own in containerd's network
  // namespace (an empty table that a lookup loaded is none).
  std::string rules() {
    std::string kept;
    for (const char* save : {"iptables-save", "ip6tables-save"}) {
      std::istringstream lines(in_netns(node_->containerd().net_namespace(), {save}));
      for (std::string line; std::getline(lines, line);) {
        const bool own_chain = line.starts_with(":") && line.find(" - ") != std::string::npos;
        if (line.starts_with("-A") || own_chain) kept += line + "\n";
      }
    }
    return kept;
  }

  // The pod's network namespace, as containerd gave it to the shim.
  std::string pod_netns(const std::string& id) const {
    const std::string text = file_text(node_->containerd().log_path());
    const std::string marker = "CreateSandbox: id=" + id + " netns=";
    const auto at = text.find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return text.substr(start, text.find(' ', start) - start);
  }

  // What a removed pod may not leave behind; empty when nothing is left.
  std::vector<std::string> residue(const std::string& id) {
    std::vector<std::string> left;
    if (!eventually([&] { return node_->containerd().shim_pids().empty(); })) left.push_back("a shim process");
    for (const auto* dir : {"/run/kelvo-sandbox", "/var/lib/kelvo-sandbox"}) {
      if (fs::exists(fs::path(dir) / id)) left.push_back(fs::path(dir) / id);
    }
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      if (line.find(" " + node_->data_dir().string() + "/") != std::string::npos) left.push_back("mount: " + line);
    }
    // The TAP device lives in the pod's namespace, which goes with the pod.
    if (const auto netns = pod_netns(id); netns.empty() || fs::exists(netns))
      left.push_back("network namespace " + netns);
    if (rules() != rules_before_) left.push_back("packet-filter rules:\n" + rules());
    return left;
  }

  // kubelet's RunPodSandbox for the pod in pod_file_, and a proxy that has
  // registered it; the sandbox's id.
  std::string run_registered_pod() {
    start_proxy();
    if (HasFatalFailure()) return "";

    // kubelet's RunPodSandbox goes through the proxy's admission, sized from the API server's pod.
    const auto ran = cri({"run-pod", "--config", pod_file_.string(), "--handler", "isolated-sandbox"});
    [&] { ASSERT_TRUE(ran.ok) << ran.body << "\n" << containerd_log() << file_text(proxy_log()); }();
    if (HasFatalFailure()) return "";
    const std::string id = ran.body["pod_sandbox_id"];
    EXPECT_TRUE(containerd_logged("CreateSandbox: id=" + id)) << containerd_log();
    EXPECT_TRUE(containerd_logged("StartSandbox: id=" + id)) << containerd_log();
    EXPECT_TRUE(containerd_logged("returns sandbox id \\\"" + id + "\\\"")) << containerd_log();
    EXPECT_TRUE(containerd_logged("CreateSandbox: ephemeral storage 536870912 bytes")) << containerd_log();
    EXPECT_TRUE(containerd_logged("InitGuestMetadata: service_type=1")) << containerd_log();
    EXPECT_TRUE(proxy_->logged(fmt::format("[INFO] run_pod_sandbox: registered pod default/web uid={}", kPodUid)))
        << file_text(proxy_log());
    const auto lookups = apiserver_->requests();
    EXPECT_EQ(lookups.size(), 1u);
    for (const auto& lookup : lookups) {
      EXPECT_EQ(lookup["path"], "/api/v1/namespaces/default/pods/web");
      EXPECT_EQ(lookup["authorized"], true);
    }
    EXPECT_EQ(node_->containerd().shim_pids().size(), 1u);
    const auto methods = agent_methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "SetupSandbox"), methods.end());
    [&] { ASSERT_FALSE(pod_netns(id).empty()) << containerd_log(); }();
    if (HasFatalFailure()) return "";
    EXPECT_NE(in_netns(pod_netns(id), {"ip", "-o", "link"}).find("tap-" + id.substr(0, 8)), std::string::npos);

    // A proxy started now finds the pod and its shim from the shim's address file.
    const std::string address = file_text(fs::path("/run/kelvo-sandbox") / id / shim::state::kAddressFile);
    EXPECT_FALSE(address.empty());
    start_proxy();
    if (HasFatalFailure()) return "";
    EXPECT_TRUE(proxy_->logged("[INFO] sandbox map: registered " + id + " -> " + address)) << file_text(proxy_log());
    return id;
  }

  // The busybox image in containerd, and a container configuration of it in container_file_.
  void import_image() {
    const auto imported = platform::testing::import_busybox_image(node_->containerd(), kImage, {"/bin/sleep", "3600"});
    ASSERT_TRUE(imported) << imported.error().to_string();
    container_file_ = node_->containerd().dir() / "container.json";
    const json config = {{"metadata", {{"name", "app"}}}, {"image", {{"image", kImage}}}, {"log_path", "app.log"}};
    ASSERT_TRUE(platform::fs::write_file(container_file_, config.dump()));
  }

  // kubelet's CreateContainer through the proxy; the container's id.
  std::string create_container(const std::string& pod) {
    const auto created =
        cri({"create", "--pod", pod, "--config", container_file_.string(), "--pod-config", pod_file_.string()});
    [&] { ASSERT_TRUE(created.ok) << created.body << "\n" << containerd_log(); }();
    return created.body.value("container_id", "");
  }

  bool containerd_logged(const std::string& line) const {
    return file_text(node_->containerd().log_path()).find(line) != std::string::npos;
  }

  // The systemd stand-in's calls, as "<member> <unit>".
  std::vector<std::string> systemd_calls() const {
    std::vector<std::string> calls;
    for (const auto& record : fakes::read_records(node_->systemd_record())) {
      calls.push_back(record.value("member", "") + " " + record.value("name", ""));
    }
    return calls;
  }

  std::vector<std::string> agent_methods() const {
    std::vector<std::string> methods;
    for (const auto& record : fakes::read_records(node_->agent_record())) {
      if (record.contains("method")) methods.push_back(record["method"]);
    }
    return methods;
  }

  // The guest agent stand-in's script for the node SetUp starts.
  std::string_view agent_script_;
  boost::asio::io_context io_;
  std::unique_ptr<CriSandboxNode> node_;
  std::optional<ApiServerProcess> apiserver_;
  std::optional<ProxyProcess> proxy_;
  fs::path pod_file_;
  fs::path container_file_;
  std::string rules_before_;
};

TEST_F(CriEndToEnd, APodRunsOnTheShimAndTheProxyTakesItThroughStopAndRemoval) {
  const std::string id = run_registered_pod();
  if (HasFatalFailure()) return;
  // The shim containerd started read the host's placement from the stand-in it inherited.
  std::vector<std::string> metadata_requests;
  for (const auto& request : node_->metadata_requests()) {
    metadata_requests.push_back(request.value("method", "") + " " + request.value("path", ""));
  }
  ASSERT_FALSE(metadata_requests.empty());
  EXPECT_EQ(metadata_requests.front(), "PUT /latest/api/token");
  EXPECT_THAT(metadata_requests, ::testing::Contains("GET /latest/meta-data/placement/region"));

  const auto stopped = cri({"stop-pod", "--id", id});
  EXPECT_TRUE(stopped.ok) << stopped.body << "\n" << containerd_log();
  EXPECT_EQ(stopped.body, json::object());
  EXPECT_TRUE(containerd_logged("StopSandbox: id=" + id)) << containerd_log();

  const auto removed = cri({"remove-pod", "--id", id});
  EXPECT_TRUE(removed.ok) << removed.body << "\n" << containerd_log();
  EXPECT_TRUE(proxy_->logged("[INFO] sandbox map: removed " + id)) << file_text(proxy_log());
  EXPECT_TRUE(containerd_logged("ShutdownSandbox")) << containerd_log();
  EXPECT_EQ(residue(id), std::vector<std::string>()) << containerd_log();
  const std::string scope = "kelvo-sandbox-" + id + ".scope";
  EXPECT_EQ(systemd_calls(), std::vector<std::string>({"StartTransientUnit " + scope, "StopUnit " + scope}));
}

TEST_F(CriEndToEnd, APodTheShimRefusesFailsWithItsTextAndLeavesNothing) {
  struct Case {
    std::string annotations;
    std::string text;
  };
  const Case cases[] = {
      {"{}", "CreateSandbox: kelvo-sandbox.io/isolation-mode annotation is required"},
      {R"({"kelvo-sandbox.io/isolation-mode": "isolated", "kelvo-sandbox.io/network-isolated": "maybe"})",
       R"(invalid kelvo-sandbox.io/network-isolated annotation "maybe", expected "true" or "false")"},
  };
  // The proxy an earlier case started keeps its own directory here; a refused pod adds nothing.
  const auto runtime_entries = [] {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/run/kelvo-sandbox", ignored)) names.push_back(entry.path());
    std::ranges::sort(names);
    return names;
  };
  const auto entries_before = runtime_entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotations);
    write_pod(c.annotations);
    const auto ran = cri_direct({"run-pod", "--config", pod_file_.string(), "--handler", "isolated-sandbox"});
    EXPECT_FALSE(ran.ok) << containerd_log();
    EXPECT_NE(ran.body["error"]["message"].get<std::string>().find(c.text), std::string::npos) << ran.body;
    EXPECT_TRUE(eventually([&] { return node_->containerd().shim_pids().empty(); })) << containerd_log();
    EXPECT_EQ(runtime_entries(), entries_before) << containerd_log();
    EXPECT_EQ(rules(), rules_before_);
  }
}

// The container steps this build takes: the sandbox pod's pull goes through
// the proxy to containerd, which pulls the image from a registry of the
// test's own, and the container is created and removed through the proxy.
TEST_F(CriEndToEnd, AContainerCreatedThroughTheProxyIsReclaimedInTheGuestOnRemoval) {
  if (!platform::testing::busybox_installed()) GTEST_SKIP() << "busybox-static is not installed";
  ASSERT_NO_FATAL_FAILURE(import_image());
  const std::string pod = run_registered_pod();
  if (HasFatalFailure()) return;

  // The sandbox pod's pull takes the proxy's manifest check, which reaches
  // no registry at kImage's host and forwards the pull. Before that host names
  // a registry, containerd's answer reaches kubelet as INTERNAL with its message.
  const auto refused = cri({"pull", "--image", kImage, "--pod-config", pod_file_.string()});
  EXPECT_EQ(refused.body["error"]["code"], 13) << refused.body;
  EXPECT_TRUE(refused.body["error"]["message"].get<std::string>().starts_with(
      fmt::format("failed to pull and unpack image \"{}\"", kImage)))
      << refused.body;
  EXPECT_TRUE(proxy_->logged(fmt::format("pull_image: manifest check failed for {}: ", kImage)))
      << file_text(proxy_log());
  EXPECT_TRUE(proxy_->logged(", forwarding to containerd")) << file_text(proxy_log());

  // Then a registry of the test's own serves the image under kImage's host,
  // which containerd's hosts directory points at a relay in its network namespace.
  auto registry = platform::testing::PrivateRegistry::start();
  ASSERT_TRUE(registry) << registry.error().to_string();
  auto archive = platform::testing::write_busybox_archive(node_->containerd().dir() / "registry-image", kImage,
                                                          {"/bin/sleep", "3600"});
  ASSERT_TRUE(archive) << archive.error().to_string();
  ASSERT_TRUE((*registry)->copy_archive(*archive, "busybox", "1"));
  const platform::testing::NamespaceRelay relay(node_->containerd().net_namespace(), (*registry)->port());
  const std::string server = fmt::format("http://127.0.0.1:{}", relay.port());
  const fs::path hosts = node_->containerd().hosts_dir() / "kelvo.test";
  fs::create_directories(hosts);
  ASSERT_TRUE(platform::fs::write_file(
      hosts / "hosts.toml",
      fmt::format("server = \"{0}\"\n[host.\"{0}\"]\n  capabilities = [\"pull\", \"resolve\"]\n", server)));
  const auto pulled = cri({"pull", "--image", kImage, "--pod-config", pod_file_.string()});
  EXPECT_TRUE(pulled.ok) << pulled.body << "\n" << containerd_log();
  EXPECT_TRUE(pulled.body.value("image_ref", "").starts_with("sha256:")) << pulled.body;
  EXPECT_NE((*registry)->log().find("http.request.uri=/v2/busybox/manifests/1"), std::string::npos)
      << (*registry)->log();

  const std::string container = create_container(pod);
  if (HasFatalFailure()) return;
  const auto status = cri({"status", "--id", container});
  EXPECT_EQ(status.body["status"]["state"], "CONTAINER_CREATED") << status.body;

  const auto removed = cri({"remove", "--id", container});
  EXPECT_TRUE(removed.ok) << removed.body << "\n" << containerd_log();
  EXPECT_TRUE(containerd_logged("RemoveContainer: id=" + container)) << containerd_log();
  std::vector<json> reclaims;
  for (const auto& record : fakes::read_records(node_->agent_record())) {
    if (record.value("method", "") == "AgentRemoveContainer") reclaims.push_back(record["request"]);
  }
  EXPECT_EQ(reclaims, std::vector<json>({json{{"container_id", container}}}));

  EXPECT_TRUE(cri({"stop-pod", "--id", pod}).ok) << containerd_log();
  EXPECT_TRUE(cri({"remove-pod", "--id", pod}).ok) << containerd_log();
  EXPECT_EQ(residue(pod), std::vector<std::string>()) << containerd_log();
}

// The guest's answers for the container: its process waits until the test
// ends it, an exec writes one line and exits 3.
constexpr std::string_view kContainerScript = R"({
  "Wait": [{"match": {"exec_id": ""}, "do": "hold"}, {"reply": {"exit_status": 3, "exited_at": "2026-12-14T08:00:00Z"}}],
  "ReadExecOutput": [{"match": {"stream": "0"}, "reply": [{"data": "aGVsbG8gZnJvbSB0aGUgZ3Vlc3QK"}]}, {"reply": []}]
})";
constexpr std::uint32_t kContainerExitCode = 7;
constexpr const char* kPodToken =
    "/var/lib/kubelet/pods/6f2c1d7e-3b8a-4c55-9e0f-1a2b3c4d5e6f/volumes/kubernetes.io~projected/"
    "kpx-pod-identity-token/kpx-pod-identity-token";
// The guest's time of the exit: containerd counts a container without one as running.
constexpr const char* kExitedAt = "2026-12-14T08:00:00Z";

class CriEndToEndContainers : public CriEndToEnd {
 protected:
  CriEndToEndContainers() { agent_script_ = kContainerScript; }

  // A registered pod with the image's container created and started through
  // the proxy: its pre-ingest hands the image to the pod's shim, then
  // containerd starts the container on the pod's shim. The pod's and the
  // container's ids.
  std::pair<std::string, std::string> run_started_container() {
    import_image();
    if (HasFatalFailure()) return {};
    const std::string pod = run_registered_pod();
    if (HasFatalFailure()) return {};
    const std::string container = create_container(pod);
    if (HasFatalFailure()) return {};
    // The pod's projected identity token, which the shim's LoadImage copies into the guest.
    fs::create_directories(fs::path(kPodToken).parent_path());
    [&] { ASSERT_TRUE(platform::fs::write_file(kPodToken, "pod-jwt")); }();
    if (HasFatalFailure()) return {};
    const auto started = cri({"start", "--id", container});
    [&] { ASSERT_TRUE(started.ok) << started.body << "\n" << containerd_log(); }();
    return {pod, container};
  }

  // kubelet's StopContainer; the guest's process ends once the stop's signal reaches it.
  Reply stop_container(const std::string& container) {
    std::string release_failure;
    std::jthread release([&] {
      const bool killed = eventually([&] {
        const auto records = fakes::read_records(node_->agent_record());
        return std::any_of(records.begin(), records.end(), [&](const json& record) {
          return record.value("method", "") == "Kill" && record["request"].value("id", "") == container;
        });
      });
      try {
        if (!killed) throw std::runtime_error("no Kill reached the guest");
        node_->agent().control({{"method", "Wait"},
                                {"match", {{"id", container}, {"exec_id", ""}}},
                                {"reply", {{"exit_status", kContainerExitCode}, {"exited_at", kExitedAt}}}});
      } catch (const std::exception& e) {
        release_failure = e.what();
      }
    });
    auto stopped = cri({"stop", "--id", container, "--timeout", "5"});
    release.join();
    EXPECT_EQ(release_failure, "");
    return stopped;
  }

  // Stops and removes the container, then its pod, and checks that nothing is left.
  void stop_and_remove(const std::string& pod, const std::string& container) {
    const auto stopped = stop_container(container);
    EXPECT_TRUE(stopped.ok) << stopped.body << "\n" << containerd_log();
    const auto status = cri({"status", "--id", container});
    EXPECT_EQ(status.body["status"]["state"], "CONTAINER_EXITED") << status.body;
    EXPECT_EQ(status.body["status"]["exit_code"], kContainerExitCode) << status.body;

    EXPECT_TRUE(cri({"remove", "--id", container}).ok) << containerd_log();
    EXPECT_TRUE(containerd_logged("RemoveContainer: id=" + container)) << containerd_log();
    EXPECT_TRUE(cri({"stop-pod", "--id", pod}).ok) << containerd_log();
    EXPECT_TRUE(cri({"remove-pod", "--id", pod}).ok) << containerd_log();
    EXPECT_EQ(residue(pod), std::vector<std::string>()) << containerd_log();
  }
};

TEST_F(CriEndToEndContainers, AContainerRunsInThePodsGuestThroughItsLife) {
  if (!platform::testing::busybox_installed()) GTEST_SKIP() << "busybox-static is not installed";
  const auto [pod, container] = run_started_container();
  if (HasFatalFailure()) return;

  // The signature fetch fails at the registry the test does not run, and is logged.
  EXPECT_TRUE(proxy_->logged(fmt::format("start_container: signature fetch failed for {}: ", kImage)))
      << file_text(proxy_log());
  EXPECT_TRUE(
      containerd_logged(fmt::format("LoadImage: image_ref={} sandbox_uid={} namespace=k8s.io", kImage, kPodUid)))
      << containerd_log();
  std::vector<std::string> calls;
  std::vector<std::string> written;
  for (const auto& record : fakes::read_records(node_->agent_record())) {
    const std::string method = record.value("method", "");
    if (method == "CreateContainer" || method == "Create" || method == "Start") {
      calls.push_back(method + " " + record["request"].value("container_id", record["request"].value("id", "")));
    }
    if (method == "WriteFile") written.push_back(record["request"].value("path", ""));
  }
  EXPECT_THAT(written, ::testing::Contains(kPodToken)) << containerd_log();
  // The guest's container on the image, then its task created and started.
  EXPECT_EQ(calls,
            std::vector<std::string>({"CreateContainer " + container, "Create " + container, "Start " + container}));
  EXPECT_EQ(cri({"status", "--id", container}).body["status"]["state"], "CONTAINER_RUNNING");

  const auto exec = cri({"exec", "--id", container, "--timeout", "10", "--", "echo", "hello"});
  EXPECT_EQ(exec.body, json({{"stdout", "hello from the guest\n"}, {"stderr", ""}, {"exit_code", 3}}));

  stop_and_remove(pod, container);
}

// A node restarts containerd on every upgrade: containerd killed outright and
// started again on the same state reconnects to the running shim by the
// address in the sandbox's bundle, and the pod and its container go on.
TEST_F(CriEndToEndContainers, APodAndItsContainerKeepRunningThroughAContainerdRestart) {
  if (!platform::testing::busybox_installed()) GTEST_SKIP() << "busybox-static is not installed";
  const auto ids = run_started_container();
  if (HasFatalFailure()) return;
  const std::string& pod = ids.first;
  const std::string& container = ids.second;
  const auto shims = node_->containerd().shim_pids();
  ASSERT_EQ(shims.size(), 1u);

  ASSERT_TRUE(node_->containerd().restart()) << containerd_log();

  EXPECT_TRUE(eventually([&] { return cri({"pod-status", "--id", pod}).body["status"]["state"] == "SANDBOX_READY"; }))
      << cri({"pod-status", "--id", pod}).body << "\n" << containerd_log();
  EXPECT_EQ(cri({"status", "--id", container}).body["status"]["state"], "CONTAINER_RUNNING") << containerd_log();
  EXPECT_EQ(node_->containerd().shim_pids(), shims);
  EXPECT_FALSE(containerd_logged("cleaning up after shim disconnected")) << containerd_log();
  const auto exec = cri({"exec", "--id", container, "--timeout", "10", "--", "echo", "hello"});
  EXPECT_EQ(exec.body, json({{"stdout", "hello from the guest\n"}, {"stderr", ""}, {"exit_code", 3}}));

  stop_and_remove(pod, container);
}

}  // namespace
}  // namespace kelvo::cri_proxy::end_to_end
