#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "platform/testing/busybox_image.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/own_cgroups.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
namespace fs = std::filesystem;
using platform::testing::PrivateContainerd;
using testing::call_context;

constexpr const char* kRunDir = "/run/containerd";
// The node's shim socket directory: the first pod on a node makes it and it
// stays for the next; only what is inside it belongs to a pod.
constexpr const char* kShimSocketDir = "/run/containerd/s";

// Every path below /run/containerd, to see what a test leaves there.
std::set<std::string> run_dir_entries() {
  std::set<std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kRunDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == kShimSocketDir) continue;
    entries.insert(it->path().string());
  }
  return entries;
}

// A pod on the host's network with one sleeping busybox container, run by a
// real containerd through the proxy, and removed again through it.
class CriForwardPodExec : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
    if (!platform::testing::busybox_installed()) GTEST_SKIP() << "busybox-static is not installed";
    run_dir_before_ = run_dir_entries();
    auto started = PrivateContainerd::start(PrivateContainerd::debian(), PrivateContainerd::Mode::Cri);
    ASSERT_TRUE(started) << started.error().to_string();
    containerd_ = std::move(*started);
    auto imported = platform::testing::import_busybox_image(*containerd_, PrivateContainerd::kSandboxImage,
                                                            {"/bin/sleep", "2147483647"});
    ASSERT_TRUE(imported) << imported.error().to_string();
    proxy_ = std::make_unique<testing::ForwardFixture>(containerd_->grpc_address());
    run_pod();
  }

  // Whatever the test did, nothing of the pod may stay under /run/containerd
  // or in the cgroups.
  void TearDown() override {
    if (proxy_) remove_pod();
    proxy_.reset();
    const fs::path cgroup_name = containerd_ ? containerd_->dir().filename() : fs::path();
    containerd_.reset();
    if (!cgroup_name.empty()) {
      for (const auto& cgroup : platform::testing::own_cgroups().value_or(std::vector<platform::testing::OwnCgroup>{})) {
        EXPECT_FALSE(fs::exists(cgroup.dir / cgroup_name)) << cgroup.dir / cgroup_name;
      }
    }
    if (!run_dir_before_) return;
    std::set<std::string> left;
    for (const auto& entry : run_dir_entries()) {
      if (!run_dir_before_->contains(entry)) left.insert(entry);
    }
    EXPECT_TRUE(left.empty()) << "left under " << kRunDir << ": " << *left.begin();
  }

  void run_pod() {
    cri::RunPodSandboxRequest run;
    auto* config = run.mutable_config();
    config->mutable_metadata()->set_name("exec-pod");
    config->mutable_metadata()->set_uid("0f6c1b8e-exec-pod");
    config->mutable_metadata()->set_namespace_("default");
    config->mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(
        cri::NamespaceMode::NODE);
    cri::RunPodSandboxResponse ran;
    auto status = proxy_->runtime().RunPodSandbox(call_context().get(), run, &ran);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << log();
    pod_id_ = ran.pod_sandbox_id();

    cri::CreateContainerRequest create;
    create.set_pod_sandbox_id(pod_id_);
    *create.mutable_sandbox_config() = *config;
    create.mutable_config()->mutable_metadata()->set_name("sleeper");
    create.mutable_config()->mutable_image()->set_image(PrivateContainerd::kSandboxImage);
    cri::CreateContainerResponse created;
    status = proxy_->runtime().CreateContainer(call_context().get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << log();
    container_id_ = created.container_id();

    cri::StartContainerRequest start;
    start.set_container_id(container_id_);
    cri::StartContainerResponse started;
    status = proxy_->runtime().StartContainer(call_context().get(), start, &started);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << log();
  }

  void remove_pod() {
    if (!pod_id_.empty()) {
      cri::StopPodSandboxRequest stop;
      stop.set_pod_sandbox_id(pod_id_);
      cri::StopPodSandboxResponse stopped;
      auto status = proxy_->runtime().StopPodSandbox(call_context().get(), stop, &stopped);
      EXPECT_TRUE(status.ok()) << status.error_message();
      cri::RemovePodSandboxRequest remove;
      remove.set_pod_sandbox_id(pod_id_);
      cri::RemovePodSandboxResponse removed;
      status = proxy_->runtime().RemovePodSandbox(call_context().get(), remove, &removed);
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
  }

  std::string log() const {
    std::ifstream in(containerd_->log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<std::set<std::string>> run_dir_before_;
  std::unique_ptr<PrivateContainerd> containerd_;
  std::unique_ptr<testing::ForwardFixture> proxy_;
  std::string pod_id_;
  std::string container_id_;
};

TEST_F(CriForwardPodExec, ExecSyncAnswersWithTheCommandsOutputAndExecWithALocalStreamUrl) {
  cri::ExecSyncRequest exec_sync;
  exec_sync.set_container_id(container_id_);
  exec_sync.add_cmd("/bin/echo");
  exec_sync.add_cmd("through the proxy");
  exec_sync.set_timeout(30);
  cri::ExecSyncResponse answered;
  auto status = proxy_->runtime().ExecSync(call_context().get(), exec_sync, &answered);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answered.exit_code(), 0);
  EXPECT_EQ(answered.stdout(), "through the proxy\n");
  EXPECT_EQ(answered.stderr(), "");

  cri::ExecRequest exec;
  exec.set_container_id(container_id_);
  exec.add_cmd("/bin/sh");
  exec.set_stdout(true);
  cri::ExecResponse url;
  status = proxy_->runtime().Exec(call_context().get(), exec, &url);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(url.url().starts_with("http://127.0.0.1:")) << url.url();
  EXPECT_NE(url.url().find("/exec/"), std::string::npos) << url.url();
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(CriForwardPodExec, ThePodsCgroupsAndNetworkAreTheTestsOwn) {
  const auto own = platform::testing::own_cgroups();
  ASSERT_TRUE(own) << own.error().to_string();
  int below_own = 0;
  for (const auto& cgroup : *own) {
    // runc's default place, "/k8s.io/<id>" at the top of the machine's hierarchy.
    EXPECT_FALSE(fs::exists(cgroup.mount_point / "k8s.io" / container_id_)) << cgroup.mount_point;
    below_own += fs::is_directory(cgroup.dir / containerd_->dir().filename() / "k8s.io" / container_id_);
  }
  EXPECT_GT(below_own, 0);
  EXPECT_NE(inode_of(containerd_->net_namespace()), inode_of("/proc/self/ns/net"));
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
