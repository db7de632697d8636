#include "cri-proxy/forward/bridged_methods.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/rpc_service_method.h>

#include "cri-proxy/forward/event_relay.hpp"
#include "cri-proxy/forward/handlers.hpp"
#include "cri-proxy/forward/methods.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

using Reactor = ::grpc::ServerGenericBidiReactor;
using BidiHandler = ::grpc::internal::CallbackBidiHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

bool bridged(const Method& method) { return method.streams_reply || find_handler(method.path) != nullptr; }

}  // namespace

BridgedMethods::BridgedMethods(ProxyState& state, ::grpc::GenericStub& containerd,
                               boost::asio::any_io_executor executor) {
  int index = 0;
  for (const Method& method : served_methods()) {
    if (!bridged(method)) continue;
    // Bidirectional on the wire as the generic API takes every call: the
    // reactors read the one request themselves, bytes as they arrived.
    AddMethod(new ::grpc::internal::RpcServiceMethod(method.path.data(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
                                                     nullptr));
    MarkMethodRawCallback(index++, new BidiHandler([&state, &containerd, &method, executor](
                                                       ::grpc::CallbackServerContext* context) -> Reactor* {
      if (method.streams_reply) return new EventRelay(containerd, *context);
      return new HandledCall(state, method, find_handler(method.path), *context, executor);
    }));
  }
}

}  // namespace kelvo::cri_proxy::forward
