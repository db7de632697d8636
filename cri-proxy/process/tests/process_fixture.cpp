/*
 * Runs the proxy's core inside the test program and controls what surrounds it. The constructor
 * serves a scripted containerd and writes a kubeconfig; a test then sets up scripts, variables,
 * binder or clock and calls start(), which spawns the core on the fixture's runtime and returns a
 * future for its exit status. What the core logs lands in an in-memory file that output() and
 * wait_for() read while it runs. Tasks handed over by the core are collected under a mutex, so
 * that TearDown can check that they end.
 */
#include "cri-proxy/process/tests/process_fixture.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "platform/testing/node_kubeconfig.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::cri_proxy::process::testing {

namespace {

namespace cri = runtime::v1;

constexpr auto kWaitLimit = std::chrono::seconds(20);

// Scripts the reply as serialized bytes under the full method name, so one helper serves any
// message type.
void answer(fakes::cri_server::ScriptedCri& containerd, const std::string& method,
            const google::protobuf::Message& reply, std::chrono::milliseconds delay) {
  fakes::cri_server::MethodScript script;
  script.reply = reply.SerializeAsString();
  script.delay = delay;
  containerd.script(method, script);
}

}  // namespace

// Failures throw here because the ASSERT macros return from the function, which a constructor does
// not allow.
ProcessFixture::ProcessFixture()
    : err_(::memfd_create("stderr", MFD_CLOEXEC)), runtime_(platform::async::Runtime::build(2).value()) {
  auto server = fakes::cri_server::serve_stand_in(containerd_socket(), containerd_);
  if (!server) throw std::runtime_error("stand-in containerd: " + server.error().to_string());
  containerd_server_ = std::move(*server);
  tree_.holds("/var/lib/kubelet/kubeconfig", platform::testing::node_kubeconfig("node-token"));

}

void ProcessFixture::TearDown() {
  // Closed, the shim socket resets the connections it never took, which ends
  // a statistics pass held up on them: the proxy does not wait for it, the
  // runtime must.
  shim_socket_.reset();
  EXPECT_TRUE(tasks_ended()) << "a task of the proxy outlived its cancellation";
}

// The order matters. The acceptor goes before the runtime whose executor it uses, and the runtime
// before containerd and the log sinks that its tasks may still use. A shutdown deadline of now
// cancels open calls instead of waiting for them. err_ closes only after this body, when no sink
// refers to it any more.
ProcessFixture::~ProcessFixture() {
  shim_socket_.reset();
  runtime_.reset();
  containerd_server_->Shutdown(std::chrono::system_clock::now());
  platform::log::set_sinks({});
  platform::log::set_filter(platform::log::Filter());
}

std::future<int> ProcessFixture::start(std::vector<std::string> args, std::chrono::system_clock::duration grace) {
  // Holds a copy of the map, so changes to variables_ after start() do not reach the running
  // proxy.
  EnvironmentVariables variables = [copy = variables_](std::string_view name) -> std::optional<std::string> {
    const auto found = copy.find(std::string(name));
    if (found == copy.end()) return std::nullopt;
    return found->second;
  };
  ProcessEnvironment environment(runtime_->blocking_pool(), tree_.paths(), *clock_, std::move(variables), err_.get(),
                                 grace);
  environment.bind = bind_;
  // Runs on the runtime's threads while the test thread may be in tasks_ended(), hence the lock.
  environment.keep_task = [this](platform::async::TaskHandle task) {
    const std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  };
  return boost::asio::co_spawn(runtime_->executor(), run_proxy(std::move(args), std::move(environment)),
                               boost::asio::use_future);
}

// Opening the descriptor's /proc path gives a new file description with its own offset, so reading
// from the start does not disturb where the proxy writes next.
std::string ProcessFixture::output() const {
  return platform::fs::read_file(platform::fs::proc_self_fd_path(err_.get()), platform::testing::kFileMaxBytes).value();
}

bool ProcessFixture::wait_for(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // Searches all output so far, so a text logged before the call counts. The search comes before
  // the deadline check.
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ProcessFixture::list_one_sandbox(std::chrono::milliseconds delay) {
  const auto shim = host("/run/shim/s.sock");
  // The socket listens but nothing accepts: the kernel completes connections into the backlog, and
  // a caller then waits for an answer until hold_shim_call() or a close intervenes.
  auto acceptor = platform::socket::create_listener(runtime_->executor(), shim.string());
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  shim_socket_.emplace(std::move(*acceptor));
  tree_.holds(std::string("/run/kelvo-sandbox/") + kSandboxId + "/address", "unix://" + shim.string());

  cri::ListPodSandboxResponse sandboxes;
  auto* sandbox = sandboxes.add_items();
  sandbox->set_id(kSandboxId);
  sandbox->set_runtime_handler("isolated-sandbox");
  sandbox->set_state(cri::SANDBOX_READY);
  answer(containerd_, "/runtime.v1.RuntimeService/ListPodSandbox", sandboxes, delay);

  // The second container belongs to another sandbox, so the count of ours (1) differs from the
  // total (2) in the log.
  cri::ListContainersResponse containers;
  auto* ours = containers.add_containers();
  ours->set_id("container-in-the-sandbox");
  ours->set_pod_sandbox_id(kSandboxId);
  auto* other = containers.add_containers();
  other->set_id("container-of-runc");
  other->set_pod_sandbox_id("runc0sandbox0000000000001");
  answer(containerd_, "/runtime.v1.RuntimeService/ListContainers", containers, std::chrono::milliseconds(0));
}

platform::fs::UniqueFd ProcessFixture::hold_shim_call() {
  // On the listening socket, readable means a connection is pending; on the connection, that bytes
  // have arrived. Each of the two waits has the full limit of 20000 ms.
  const auto ready = [](int fd) {
    pollfd polled{fd, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) == 1;
  };
  if (!shim_socket_ || !ready(shim_socket_->native_handle())) return {};
  platform::fs::UniqueFd call(::accept4(shim_socket_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  if (call.get() < 0 || !ready(call.get())) return {};
  return call;
}

bool ProcessFixture::tasks_ended() {
  std::vector<platform::async::TaskHandle> tasks;
  {
    const std::lock_guard lock(tasks_mutex_);
    // Copied so that the lock is not held while joining, which would block keep_task. Tasks added
    // later are not waited for.
    tasks = tasks_;
  }
  // co_spawn keeps the lambda, and with it the captured handles, alive until the coroutine ends,
  // even if the wait below gives up first.
  auto joined = boost::asio::co_spawn(
      runtime_->executor(),
      [tasks = std::move(tasks)]() mutable -> platform::Awaitable<void> {
        for (auto& task : tasks) co_await task.join();
      },
      boost::asio::use_future);
  return joined.wait_for(kWaitLimit) == std::future_status::ready;
}

// The channel connects only when a call needs it, so a missing socket shows up in the status of
// the first call.
std::unique_ptr<runtime::v1::RuntimeService::Stub> ProcessFixture::proxy_runtime() const {
  return runtime::v1::RuntimeService::NewStub(
      ::grpc::CreateChannel("unix:" + listen_path().string(), ::grpc::InsecureChannelCredentials()));
}

std::unique_ptr<::grpc::ClientContext> bounded_context() {
  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return context;
}

}  // namespace kelvo::cri_proxy::process::testing
