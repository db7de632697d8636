#include "cri-proxy/device_plugin/serve.hpp"

#include <chrono>

#include "cri-proxy/device_plugin/names.hpp"
#include "cri-proxy/device_plugin/slot_device_plugin.hpp"
#include "platform/async/timeout.hpp"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::cri_proxy::device_plugin {

platform::Awaitable<platform::Result<void>> serve(platform::socket::Acceptor listener,
                                                  std::vector<v1beta1::Device> devices,
                                                  platform::async::CancellationToken stop,
                                                  platform::async::BlockingPool& pool) {
  SlotDevicePlugin plugin(std::move(devices));
  auto server = platform::grpc::FdServer::start([&](::grpc::ServerBuilder& builder) { builder.RegisterService(&plugin); });
  if (!server) co_return std::unexpected(std::move(server.error()));

  co_await platform::async::until_cancelled(stop, (*server)->serve(listener));
  boost::system::error_code ignored;
  listener.close(ignored);
  // Shutdown blocks until the last call has ended.
  auto shut_down = [grpc_server = &(*server)->server()] {
    grpc_server->Shutdown(std::chrono::system_clock::now() + kServerStopGrace);
  };
  co_await pool.run(std::move(shut_down));
  co_return platform::Result<void>{};
}

}  // namespace kelvo::cri_proxy::device_plugin
