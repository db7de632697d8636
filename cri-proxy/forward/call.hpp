#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "cri-proxy/forward/message_bytes.hpp"
#include "cri-proxy/forward/metadata.hpp"
#include "cri-proxy/forward/methods.hpp"

namespace kelvo::cri_proxy::forward {

// One served call as its handler sees it: kubelet's request as it arrived,
// and the fields and deadline that go on to containerd, copied at arrival.
class Call {
 public:
  Call(const Method& method, ::grpc::ByteBuffer request, const ::grpc::ServerContextBase& context)
      : method(method), request(std::move(request)), fields(context) {}

  // The request decoded; the bytes that go to containerd stay as they arrived.
  template <class Message>
  Message request_as() const {
    return decode<Message>(request);
  }

  const Method& method;
  const ::grpc::ByteBuffer request;
  const ForwardedFields fields;
};

}  // namespace kelvo::cri_proxy::forward
