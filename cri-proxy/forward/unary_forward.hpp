#pragma once

#include <atomic>
#include <optional>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/methods.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::cri_proxy::forward {

// One unary call carried to containerd: the request's bytes as they arrived,
// its metadata and deadline; containerd's reply bytes, header and trailer
// fields, or its status, back. Deletes itself when the served call is done.
class UnaryForward final : public ::grpc::ServerGenericBidiReactor {
 public:
  UnaryForward(::grpc::GenericStub& stub, ::grpc::GenericCallbackServerContext& context, const Method& method,
               const platform::async::Clock& clock);

  void OnReadDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  void answered(::grpc::Status status);

  ::grpc::GenericStub& stub_;
  ::grpc::GenericCallbackServerContext& context_;
  const Method& method_;
  const platform::async::Clock& clock_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
  ::grpc::ClientContext call_;
  std::optional<CallLog> log_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace kelvo::cri_proxy::forward
