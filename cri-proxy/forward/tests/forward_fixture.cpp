#include "cri-proxy/forward/tests/forward_fixture.hpp"

#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cri-proxy/forward/grpc_settings.hpp"
#include "platform/async/spawn.hpp"
#include "platform/socket/listening_socket.hpp"

namespace kelvo::cri_proxy::forward::testing {

namespace {

// The process id and the counter keep parallel test processes and successive fixtures apart. The
// path is short because sockets are bound in it, and a unix socket path has to fit in sun_path
// (108 bytes on Linux).
std::filesystem::path fresh_dir() {
  static int counter = 0;
  auto dir = std::filesystem::path("/tmp") / ("kcf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  return dir;
}

// The socket of the containerd in front of which the proxy runs: the stand-in's when none is given.
std::string upstream(const std::filesystem::path& dir, const std::string& containerd_socket) {
  return containerd_socket.empty() ? (dir / "containerd.sock").string() : containerd_socket;
}

ProxyMembers members_over(const std::filesystem::path& run_dir, const ForwardFixture::PodServicesOf& services_of) {
  // `services_of` sees a local map that is moved away afterwards, so the services must keep a copy
  // of it, never its address. The call has to come before the move.
  SandboxMap sandbox_map(run_dir);
  auto services = services_of(sandbox_map);
  return ProxyMembers(std::move(sandbox_map), KelvoContainers(), StorageStatsCache(), std::move(services));
}

}  // namespace

ForwardFixture::ForwardFixture() : ForwardFixture("") {}

// members_over calls the lambda once, while this constructor still runs, so it may move out of the
// captured parameter.
ForwardFixture::ForwardFixture(const std::string& containerd_socket, PodServices services,
                               platform::async::Clock& clock, SocketConnector& connector)
    : ForwardFixture(
          containerd_socket, [&services](const SandboxMap&) { return std::move(services); }, clock, connector) {}

ForwardFixture::ForwardFixture(const std::string& containerd_socket, const PodServicesOf& services_of,
                               platform::async::Clock& clock, SocketConnector& connector)
    // gRPC as the proxy process runs it, started before anything here uses it.
    : dir_((use_grpc_settings(), fresh_dir())),
      run_dir_(dir_ / "run"),
      members_(members_over(run_dir_, services_of)),
      proxy_(containerd_channel(upstream(dir_, containerd_socket)),
             containerd_channel(upstream(dir_, containerd_socket)), members_, clock, io_.get_executor(), connector) {
  if (containerd_socket.empty()) start_containerd();
  auto server = platform::grpc::FdServer::start(
      [this](::grpc::ServerBuilder& builder) { proxy_.register_on(builder); }, [this] { proxy_.stop(); });
  if (!server) throw std::runtime_error(server.error().to_string());
  proxy_server_ = std::move(*server);
  proxy_.start();
  auto acceptor = platform::socket::create_listener(io_.get_executor(), proxy_socket().string());
  if (!acceptor) throw std::runtime_error(acceptor.error().text);
  // The coroutine reads its captures from the closure, so spawn gets the closure itself and not a
  // coroutine already started from it.
  auto serve = [this, acceptor = std::make_shared<platform::socket::Acceptor>(std::move(*acceptor))]()
      -> platform::Awaitable<void> { co_await proxy_server_->serve(*acceptor); };
  platform::async::spawn(io_.get_executor(), token_, "proxy", std::move(serve));
  io_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "proxy-tasks");
    io_.run();
  });
  // kubelet takes replies as large as the proxy passes.
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(platform::grpc::kTransportMessageLimit);
  proxy_channel_ = ::grpc::CreateCustomChannel("unix:" + proxy_socket().string(),
                                               ::grpc::InsecureChannelCredentials(), arguments);
  runtime_ = runtime::v1::RuntimeService::NewStub(proxy_channel_);
  images_ = runtime::v1::ImageService::NewStub(proxy_channel_);
}

// Cancelling ends the serving task, which leaves io_ without work, so run() returns and the join
// completes. Only then do the servers go, and last the directory with their sockets.
ForwardFixture::~ForwardFixture() {
  token_.cancel();
  io_thread_.join();
  proxy_server_.reset();
  stop_containerd();
  std::filesystem::remove_all(dir_);
}

std::unique_ptr<::grpc::ClientContext> call_context() {
  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return context;
}

std::vector<fakes::cri_server::RecordedCall> calls_to(const fakes::cri_server::ScriptedCri& containerd,
                                                      std::string_view method) {
  std::vector<fakes::cri_server::RecordedCall> calls;
  for (auto& call : containerd.calls()) {
    if (call.method == method) calls.push_back(std::move(call));
  }
  return calls;
}

void answer_with(fakes::cri_server::ScriptedCri& containerd, const std::string& method,
                 const google::protobuf::Message& reply) {
  fakes::cri_server::MethodScript script;
  script.reply = reply.SerializeAsString();
  containerd.script(method, script);
}

void ForwardFixture::write_address(const std::string& id, std::string address) {
  // An ordinary file in place of a socket: connecting to it is refused at once, where a missing
  // path would give a different error.
  if (address.empty()) {
    std::ofstream(dir_ / "no-shim.sock");
    address = "unix://" + (dir_ / "no-shim.sock").string();
  }
  std::filesystem::create_directories(run_dir_ / id);
  std::ofstream(run_dir_ / id / "address") << address;
}

void ForwardFixture::register_sandbox(const std::string& id, std::optional<PodRef> pod, std::string address) {
  write_address(id, std::move(address));
  // Runs on the proxy's io thread while the caller blocks in get(), so calling this from that
  // thread would deadlock.
  auto registered = boost::asio::co_spawn(io_, members_.sandbox_map.register_sandbox(id, std::move(pod)),
                                          boost::asio::use_future);
  if (!registered.get()) throw std::runtime_error("cannot register sandbox " + id);
}

void ForwardFixture::stop_containerd() {
  if (!containerd_server_) return;
  containerd_server_->Shutdown(std::chrono::system_clock::now());
  containerd_server_.reset();
  std::filesystem::remove(dir_ / "containerd.sock");
}

void ForwardFixture::start_containerd() {
  // Replaces the service object, so a running server must be stopped first: it would still be
  // using the old one.
  containerd_ = std::make_unique<fakes::cri_server::ScriptedCri>();  // a service serves one server only
  auto server = fakes::cri_server::serve_stand_in(containerd_socket(), *containerd_);
  if (!server) throw std::runtime_error("stand-in containerd: " + server.error().to_string());
  containerd_server_ = std::move(*server);
}

}  // namespace kelvo::cri_proxy::forward::testing
