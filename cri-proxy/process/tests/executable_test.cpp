// The built executable in `cri-proxy` mode, in this test program's own mount
// namespace: /run, /var/lib and /etc/containerd are fresh tmpfs there, so the
// proxy's default paths are the test's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "cri-proxy/process/tests/lines_in_order.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/busybox_image.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/node_kubeconfig.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::cri_proxy::process {
namespace {

namespace cri = runtime::v1;
namespace fs = std::filesystem;
using platform::testing::PrivateContainerd;

// GoogleTest takes ownership of the environment and sets it up before the first test. The variable
// exists only so that its initializer registers the environment before main runs.
[[maybe_unused]] auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(
    new platform::testing::PrivateMounts(std::vector<std::string>{"/run", "/var/lib", "/etc/containerd"}));

// Bounds one wait, either for a text in a file or for the proxy's exit.
constexpr auto kWaitLimit = std::chrono::seconds(30);
// Goes into the kubeconfig that the proxy reads, and is searched for in its log at the end, where
// it must not appear.
constexpr std::string_view kToken = "e2e-s3cret-token";

// Gives an empty string when the file cannot be opened, so wait_for can poll a file that does not
// exist yet.
std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Makes the parent directories first, as the fresh tmpfs mounts start empty. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions. A failed stat
// gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Collects the output and status of a run that ends by itself. A failure to run the program or
// gather its output is thrown, so a returned status comes from the executable and not from the
// test's own trouble.
platform::process::Output run_proxy(std::vector<std::string> args) {
  args.insert(args.begin(), {build_paths::kShimExecutable, "cri-proxy"});
  boost::asio::io_context io;
  auto result = platform::testing::run(io, platform::process::output(platform::process::Command(std::move(args)),
                                                                     platform::testing::kCommandOutputMaxBytes));
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

// A gRPC client context may serve one call only, so each call makes its own. Used as a temporary
// in the call expression, it lives until the call has returned. The deadline turns a hung server
// into a failed status.
std::unique_ptr<::grpc::ClientContext> bounded_context() {
  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return context;
}

// Comparing the whole of standard error shows that the start-up line is not logged before the
// arguments are accepted. In the third case the pair with /run/x.sock is well formed and only the
// word after it is refused.
TEST(CriProxyProcessExecutable, ArgumentErrorsAreOneLineAndExitOneBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--listen=/run/x.sock"}, "cri-proxy: unknown flag: --listen=/run/x.sock\n"},
      {{"--help"}, "cri-proxy: unknown flag: --help\n"},
      {{"--listen", "/run/x.sock", "serve"}, "cri-proxy: unknown flag: serve\n"},
      {{"--containerd"}, "cri-proxy: --containerd requires a value\n"},
      {{"--listen", "cri.sock"}, "cri-proxy: --listen must be an absolute path: cri.sock\n"},
  };
  for (const auto& c : cases) {
    const auto out = run_proxy(c.args);
    EXPECT_EQ(out.status.code(), 1);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.out, "");
  }
  // Neither the default socket's directory nor the valid path from the third case may have been
  // created.
  EXPECT_FALSE(fs::exists("/run/kelvo-sandbox"));
  EXPECT_FALSE(fs::exists("/run/x.sock"));
}

// The start-up line precedes the search for the socket, so a failed start still shows which paths
// were in use. The listen and kubeconfig paths in it are the defaults, as only --containerd is
// given.
TEST(CriProxyProcessExecutable, AMissingContainerdSocketEndsStartUp) {
  const auto out = run_proxy({"--containerd", "/run/nowhere/containerd.sock"});
  EXPECT_EQ(out.status.code(), 1);
  EXPECT_EQ(out.err,
            "[INFO] cri-proxy starting: listen=/run/kelvo-sandbox/cri-proxy.sock "
            "containerd=/run/nowhere/containerd.sock kubeconfig=/var/lib/kubelet/kubeconfig\n"
            "[ERROR] containerd socket not found: /run/nowhere/containerd.sock\n");
  EXPECT_FALSE(fs::exists("/run/kelvo-sandbox"));
}

// A pod of this runtime's handler with one running container, run directly
// against a real containerd; its shim is the extension-service stand-in.
class CriProxyProcessEndToEnd : public ::testing::Test {
 protected:
  // A skip or a failed assertion leaves this method early and keeps the test body from running,
  // but TearDown is still called and has to cope with a half-built fixture.
  void SetUp() override {
    if (!PrivateContainerd::installed()) GTEST_SKIP() << "containerd is not installed";
    if (!platform::testing::busybox_installed()) GTEST_SKIP() << "busybox-static is not installed";
    auto started = PrivateContainerd::start(PrivateContainerd::debian(), PrivateContainerd::Mode::Cri);
    ASSERT_TRUE(started) << started.error().to_string();
    containerd_ = std::move(*started);
    // The image is stored under the sandbox image's name and run_pod names the same image for its
    // container, so one import serves both. The long sleep keeps the container running throughout
    // the test.
    const auto imported = platform::testing::import_busybox_image(*containerd_, PrivateContainerd::kSandboxImage,
                                                                  {"/bin/sleep", "2147483647"});
    ASSERT_TRUE(imported) << imported.error().to_string();
    // Reaches containerd without the proxy, so the pod can be made before the proxy starts and
    // removed after it has exited.
    direct_ = cri::RuntimeService::NewStub(
        ::grpc::CreateChannel("unix:" + containerd_->grpc_address(), ::grpc::InsecureChannelCredentials()));
    // An assertion that fails inside run_pod leaves only run_pod. It has to stay the last step
    // here, or the steps after it would go on without a complete pod.
    run_pod();
  }

  void TearDown() override {
    // Empty when set-up stopped before the sandbox ran; direct_ may then still be null.
    if (sandbox_.empty()) return;
    cri::StopPodSandboxRequest stop;
    stop.set_pod_sandbox_id(sandbox_);
    cri::StopPodSandboxResponse stopped;
    EXPECT_TRUE(direct_->StopPodSandbox(bounded_context().get(), stop, &stopped).ok());
    // Under CRI, removing a sandbox also removes its containers, so container_ needs no call of
    // its own.
    cri::RemovePodSandboxRequest remove;
    remove.set_pod_sandbox_id(sandbox_);
    cri::RemovePodSandboxResponse removed;
    EXPECT_TRUE(direct_->RemovePodSandbox(bounded_context().get(), remove, &removed).ok());
  }

  void run_pod() {
    cri::RunPodSandboxRequest run;
    auto* config = run.mutable_config();
    config->mutable_metadata()->set_name("web");
    config->mutable_metadata()->set_namespace_("default");
    config->mutable_metadata()->set_uid("uid-web");
    // The container's log path, app.log, is relative to this directory.
    config->set_log_directory((containerd_->dir() / "logs").string());
    // With the node's own network the pod needs no CNI plugin to be set up.
    config->mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(cri::NODE);
    run.set_runtime_handler("isolated-sandbox");
    cri::RunPodSandboxResponse ran;
    auto status = direct_->RunPodSandbox(bounded_context().get(), run, &ran);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << file_text(containerd_->log_path());
    // Kept as soon as it is known, so that TearDown removes the sandbox even if a later step
    // fails.
    sandbox_ = ran.pod_sandbox_id();

    cri::CreateContainerRequest create;
    create.set_pod_sandbox_id(sandbox_);
    *create.mutable_sandbox_config() = *config;
    create.mutable_config()->mutable_metadata()->set_name("app");
    create.mutable_config()->mutable_image()->set_image(PrivateContainerd::kSandboxImage);
    create.mutable_config()->set_log_path("app.log");
    cri::CreateContainerResponse created;
    status = direct_->CreateContainer(bounded_context().get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << file_text(containerd_->log_path());
    container_ = created.container_id();
    cri::StartContainerRequest start;
    start.set_container_id(container_);
    cri::StartContainerResponse started;
    status = direct_->StartContainer(bounded_context().get(), start, &started);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << file_text(containerd_->log_path());
  }

  // Waits (bounded) until `path` holds `text`.
  static bool wait_for(const fs::path& path, std::string_view text) {
    // The steady clock keeps the limit right when the system time is changed. The file is read
    // before the deadline is checked, so a text already there is found at once.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (file_text(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Members are destroyed in reverse order, so the stub goes before the containerd it talks to.
  std::unique_ptr<PrivateContainerd> containerd_;
  std::unique_ptr<cri::RuntimeService::Stub> direct_;
  std::string sandbox_;
  std::string container_;
};

// The node's state is laid out before the proxy starts: a running pod, a shim on its socket, the
// address file and the kubeconfig. Texts in the proxy's log and the shim's record then tell the
// test when to go on, in place of fixed sleeps.
TEST_F(CriProxyProcessEndToEnd, StartsFromTheNodesStateServesAndStopsOnSigterm) {
  boost::asio::io_context io;
  const fs::path shim_socket = "/run/kelvo-sandbox/" + sandbox_ + "/shim.sock";
  const fs::path shim_record = containerd_->dir() / "shim.record";
  fs::create_directories(shim_socket.parent_path());
  // Started before the address file names its socket, so the proxy finds a shim there when it
  // reads the file.
  auto shim = platform::testing::spawn_ready(
      io, platform::process::Command({build_paths::kFakeShimProxyExecutable, "--socket", shim_socket.string(), "--record",
                                      shim_record.string()}));
  // Links the sandbox to its shim: the registration line expected in the log carries this same
  // address.
  write_file("/run/kelvo-sandbox/" + sandbox_ + "/address", "unix://" + shim_socket.string());
  write_file("/var/lib/kubelet/kubeconfig", platform::testing::node_kubeconfig(kToken));

  const fs::path listen = "/run/kelvo-sandbox/proxy/cri.sock";
  const fs::path err = containerd_->dir() / "proxy.err";
  // Creates the empty file, because the open below does not pass O_CREAT.
  std::ofstream(err).close();
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(err_fd, 0);
  platform::process::Command command({build_paths::kShimExecutable, "cri-proxy", "--listen", listen.string(),
                                      "--containerd", containerd_->grpc_address()});
  command.err = platform::process::Stdio::fd(err_fd);
  command.in = platform::process::Stdio::null();
  // The child holds its own copy of the log descriptor once it is spawned. The test's copy is
  // closed before the assertion, which could otherwise return and leak it.
  auto proxy = platform::process::spawn(io.get_executor(), command);
  ::close(err_fd);
  ASSERT_TRUE(proxy) << proxy.error().to_string();

  // This is the last start-up line in the order checked below, so by now the proxy is listening
  // and has read the node's sandboxes and containers.
  ASSERT_TRUE(wait_for(err, "kelvo_containers: rebuilt with")) << file_text(err);
  const auto proxied = cri::RuntimeService::NewStub(
      ::grpc::CreateChannel("unix:" + listen.string(), ::grpc::InsecureChannelCredentials()));
  cri::VersionResponse version;
  const auto status = proxied->Version(bounded_context().get(), cri::VersionRequest(), &version);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(version.runtime_name(), "containerd");
  // Only the owner may reach the socket. The test never creates its parent directory, so both
  // modes are the proxy's doing.
  EXPECT_EQ(mode_of(listen), 0600);
  EXPECT_EQ(mode_of(listen.parent_path()), 0700);

  // The collector's first pass asks the shim for the container's figures.
  ASSERT_TRUE(wait_for(shim_record, "\"method\":\"GetStorageStats\"")) << file_text(shim_record);
  // The request must name the container that run_pod started, not merely use the right method.
  EXPECT_NE(file_text(shim_record).find(container_), std::string::npos) << file_text(shim_record);

  // The exit status is 0 only for a shut-down on a signal, so the check below also rules out a
  // server failure.
  ASSERT_TRUE(proxy->kill(SIGTERM));
  const auto exit = platform::testing::run(io, proxy->wait(), kWaitLimit);
  ASSERT_TRUE(exit) << exit.error().to_string();
  EXPECT_EQ(exit->code(), 0);
  EXPECT_FALSE(fs::exists(listen));
  // Read after the exit, so the log is complete. The one sandbox and one container counted are
  // those made by run_pod, found although they were created before the proxy started.
  EXPECT_TRUE(testing::lines_in_order(
      file_text(err),
      {"[INFO] cri-proxy starting: listen=" + listen.string() + " containerd=" + containerd_->grpc_address() +
           " kubeconfig=/var/lib/kubelet/kubeconfig",
       "[INFO] kubernetes client initialized from /var/lib/kubelet/kubeconfig",
       "[INFO] cri-proxy listening on " + listen.string(),
       "[INFO] sandbox map: found existing sandbox " + sandbox_,
       "[INFO] sandbox map: registered " + sandbox_ + " -> unix://" + shim_socket.string(),
       "[INFO] sandbox map: rebuilt with 1 sandboxes (1 total on node)",
       "[INFO] kelvo_containers: rebuilt with 1 containers (1 total on node)",
       "[INFO] cri-proxy received SIGTERM",
       "[INFO] cri-proxy shutdown complete"}));
  EXPECT_EQ(file_text(err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
