#include "cri-proxy/forward/tests/forward_fixture.hpp"

#include <unistd.h>

#include <stdexcept>

#include "platform/async/spawn.hpp"
#include "platform/socket/listening_socket.hpp"

namespace kelvo::cri_proxy::forward::testing {

namespace {

std::filesystem::path fresh_dir() {
  static int counter = 0;
  auto dir = std::filesystem::path("/tmp") / ("kcf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

ForwardFixture::ForwardFixture() : ForwardFixture("") { start_containerd(); }

ForwardFixture::ForwardFixture(const std::string& upstream_socket)
    : dir_(fresh_dir()),
      proxy_(containerd_channel(upstream_socket.empty() ? containerd_socket() : upstream_socket),
             platform::async::real_clock()) {
  auto server = platform::grpc::FdServer::start(
      [this](::grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&proxy_); });
  if (!server) throw std::runtime_error(server.error().to_string());
  proxy_server_ = std::move(*server);
  auto acceptor = platform::socket::create_listener(io_.get_executor(), (dir_ / "proxy.sock").string());
  if (!acceptor) throw std::runtime_error(acceptor.error().text);
  auto serve = [this, acceptor = std::make_shared<platform::socket::Acceptor>(std::move(*acceptor))]()
      -> platform::Awaitable<void> { co_await proxy_server_->serve(*acceptor); };
  platform::async::spawn(io_.get_executor(), token_, "proxy", std::move(serve));
  io_thread_ = std::thread([this] { io_.run(); });
  // kubelet takes replies as large as the proxy passes.
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(platform::grpc::kTransportMessageLimit);
  proxy_channel_ = ::grpc::CreateCustomChannel("unix:" + (dir_ / "proxy.sock").string(),
                                               ::grpc::InsecureChannelCredentials(), arguments);
  runtime_ = runtime::v1::RuntimeService::NewStub(proxy_channel_);
  images_ = runtime::v1::ImageService::NewStub(proxy_channel_);
}

ForwardFixture::~ForwardFixture() {
  token_.cancel();
  io_thread_.join();
  proxy_server_.reset();
  stop_containerd();
  std::filesystem::remove_all(dir_);
}

void ForwardFixture::stop_containerd() {
  if (!containerd_server_) return;
  containerd_server_->Shutdown(std::chrono::system_clock::now());
  containerd_server_.reset();
  std::filesystem::remove(containerd_socket());
}

void ForwardFixture::start_containerd() {
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + containerd_socket(), ::grpc::InsecureServerCredentials());
  builder.SetMaxSendMessageSize(platform::grpc::kTransportMessageLimit);
  containerd_ = std::make_unique<fakes::cri_server::ScriptedCri>();  // a service serves one server only
  builder.RegisterCallbackGenericService(containerd_.get());
  containerd_server_ = builder.BuildAndStart();
  if (!containerd_server_) throw std::runtime_error("cannot start the stand-in containerd");
}

}  // namespace kelvo::cri_proxy::forward::testing
