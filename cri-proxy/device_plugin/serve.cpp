#include "cri-proxy/device_plugin/serve.hpp"

#include "cri-proxy/device_plugin/names.hpp"
#include "cri-proxy/device_plugin/slot_device_plugin.hpp"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::cri_proxy::device_plugin {

platform::Awaitable<platform::Result<void>> serve(platform::socket::Acceptor listener,
                                                  std::vector<v1beta1::Device> devices,
                                                  platform::async::CancellationToken stop,
                                                  platform::async::BlockingPool& pool) {
  SlotDevicePlugin plugin(std::move(devices));
  auto server = platform::grpc::FdServer::start([&](::grpc::ServerBuilder& builder) { builder.RegisterService(&plugin); });
  if (!server) co_return std::unexpected(std::move(server.error()));

  co_return co_await (*server)->serve_until(listener, stop, pool, kServerStopGrace);
}

}  // namespace kelvo::cri_proxy::device_plugin
