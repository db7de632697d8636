#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>

#include "cri-proxy/forward/proxy_state.hpp"
#include "cri-proxy/forward/queued_forwarding.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::cri_proxy::forward {

// A channel to containerd's CRI socket at `socket_path`: a connection of its
// own (channels made here share none), transport limits a little above the
// 16 MiB the proxy decides itself, and reconnects at most a second apart once
// containerd is back.
std::shared_ptr<::grpc::Channel> containerd_channel(std::string_view socket_path);

// Serves the 35 CRI methods by forwarding each call, message bytes and
// metadata, to the method of the same path on containerd; containerd's reply or
// status comes back unchanged. Any other method is UNIMPLEMENTED. Calls that
// change state are wrapped in the call log, timed on `clock`. The methods
// that add to the forward (the sandbox and container records, the resize
// refusals, the guest reclaim, the statistics overlay, sandbox pulls and the
// pod services) run as tasks on `executor` over `members`; shims are reached
// through `shim_connector`; they reach containerd on `channel`. Calls are
// taken by a thread of the proxy's own; the plain forward goes over
// `plain_channel`: a connection that gRPC's callback threads never wait on,
// as the handlers' calls make them wait on the connections they use.
class CriProxy final {
 public:
  CriProxy(std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<::grpc::Channel> plain_channel,
           ProxyMembers members, platform::async::Clock& clock, boost::asio::any_io_executor executor,
           SocketConnector& shim_connector = system_connector());

  // Serves on the server `builder` builds: start() once it has started,
  // stop() once it is shut down and before it is destroyed.
  void register_on(::grpc::ServerBuilder& builder);
  void start() { calls_.start(); }
  void stop() { calls_.stop(); }

  // Calls taken and not yet freed.
  std::size_t calls_in_flight() const { return calls_.calls_in_flight(); }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub plain_stub_;
  ProxyState state_;
  QueuedForwarding calls_;
};

}  // namespace kelvo::cri_proxy::forward
