#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>

#include "cri-proxy/forward/cri_proxy.hpp"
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
  // In front of a stand-in containerd.
  ForwardFixture();
  // In front of the containerd at `upstream_socket`.
  explicit ForwardFixture(const std::string& upstream_socket);
  ~ForwardFixture();

  // Stops and starts the stand-in, as when containerd restarts; a started
  // stand-in is a fresh one, without scripts or recorded calls.
  void stop_containerd();
  void start_containerd();

  runtime::v1::RuntimeService::Stub& runtime() { return *runtime_; }
  runtime::v1::ImageService::Stub& images() { return *images_; }
  std::shared_ptr<::grpc::Channel> proxy_channel() const { return proxy_channel_; }
  fakes::cri_server::ScriptedCri& containerd() { return *containerd_; }
  // The stand-in's socket, for clients that bypass the proxy.
  std::string containerd_socket() const { return (dir_ / "containerd.sock").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<fakes::cri_server::ScriptedCri> containerd_;
  std::unique_ptr<::grpc::Server> containerd_server_;
  CriProxy proxy_;
  std::unique_ptr<platform::grpc::FdServer> proxy_server_;
  boost::asio::io_context io_;
  platform::async::CancellationToken token_;
  std::thread io_thread_;
  std::shared_ptr<::grpc::Channel> proxy_channel_;
  std::unique_ptr<runtime::v1::RuntimeService::Stub> runtime_;
  std::unique_ptr<runtime::v1::ImageService::Stub> images_;
};

}  // namespace kelvo::cri_proxy::forward::testing
