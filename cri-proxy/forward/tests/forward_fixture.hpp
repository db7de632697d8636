#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>

#include "cri-proxy/forward/cri_proxy.hpp"
#include "cri-proxy/forward/tests/refusing_pod_services.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"
#include "fakes/cri_server/scripted_cri.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::cri_proxy::forward::testing {

// A stand-in containerd, a CriProxy in front of it on its own listener, and
// clients of the proxy. Everything is torn down with the fixture.
class ForwardFixture {
 public:
  // In front of a stand-in containerd, with pod services that refuse.
  ForwardFixture();
  // In front of the containerd at `containerd_socket` (a stand-in when
  // empty), with `services`, time from `clock` and shims reached through `connector`.
  explicit ForwardFixture(const std::string& containerd_socket, PodServices services = refusing_pod_services(),
                          platform::async::Clock& clock = platform::async::real_clock(),
                          SocketConnector& connector = system_connector());
  // The same with the pod services that `services_of` binds to the proxy's sandbox map.
  using PodServicesOf = std::function<PodServices(const SandboxMap&)>;
  ForwardFixture(const std::string& containerd_socket, const PodServicesOf& services_of,
                 platform::async::Clock& clock, SocketConnector& connector = system_connector());
  ~ForwardFixture();

  // The proxy's shared state: copies share it with the proxy. The sandbox
  // map reads the runtime state directory run_dir().
  const ProxyMembers& members() const { return members_; }

  // Puts a sandbox of this runtime into the map, as served by the shim at
  // `address` (by default a socket file that nobody listens on).
  void register_sandbox(const std::string& id, std::optional<PodRef> pod = std::nullopt, std::string address = "");
  // Writes the sandbox's "address" file only, naming `address` (by default
  // a socket file that nobody listens on), as its shim does at start.
  void write_address(const std::string& id, std::string address = "");

  // The stand-in containerd's socket.
  std::filesystem::path containerd_socket() const { return dir_ / "containerd.sock"; }

  // Stops and starts the stand-in, as when containerd restarts; a started
  // stand-in is a fresh one, without scripts or recorded calls.
  void stop_containerd();
  void start_containerd();

  // The socket the proxy listens on.
  std::filesystem::path proxy_socket() const { return dir_ / "proxy.sock"; }

  runtime::v1::RuntimeService::Stub& runtime() { return *runtime_; }
  runtime::v1::ImageService::Stub& images() { return *images_; }
  std::shared_ptr<::grpc::Channel> proxy_channel() const { return proxy_channel_; }
  fakes::cri_server::ScriptedCri& containerd() { return *containerd_; }
  const CriProxy& proxy() const { return proxy_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<fakes::cri_server::ScriptedCri> containerd_;
  std::unique_ptr<::grpc::Server> containerd_server_;
  std::filesystem::path run_dir_;
  // Before the members: what they hold on to (pooled connections) goes first.
  boost::asio::io_context io_;
  ProxyMembers members_;
  CriProxy proxy_;
  std::unique_ptr<platform::grpc::FdServer> proxy_server_;
  platform::async::CancellationToken token_;
  std::thread io_thread_;
  std::shared_ptr<::grpc::Channel> proxy_channel_;
  std::unique_ptr<runtime::v1::RuntimeService::Stub> runtime_;
  std::unique_ptr<runtime::v1::ImageService::Stub> images_;
};

// A context whose deadline ends a stuck call instead of the test.
std::unique_ptr<::grpc::ClientContext> call_context();

// The calls the stand-in containerd received for `method` ("/runtime.v1.RuntimeService/Version").
std::vector<fakes::cri_server::RecordedCall> calls_to(const fakes::cri_server::ScriptedCri& containerd,
                                                      std::string_view method);

// Scripts `method` of the stand-in to answer with `reply`.
void answer_with(fakes::cri_server::ScriptedCri& containerd, const std::string& method,
                 const google::protobuf::Message& reply);

}  // namespace kelvo::cri_proxy::forward::testing
