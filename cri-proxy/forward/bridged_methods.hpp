#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/service_type.h>

#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::cri_proxy::forward {

// The methods that need the coroutine runtime or stream their reply, served
// through gRPC's callback API: those with a handler, each run as a task on
// `executor` over `state`, and the event stream relayed from `containerd`.
// Registered by path, they never reach the plain forward.
class BridgedMethods final : public ::grpc::Service {
 public:
  BridgedMethods(ProxyState& state, ::grpc::GenericStub& containerd, boost::asio::any_io_executor executor);
};

}  // namespace kelvo::cri_proxy::forward
