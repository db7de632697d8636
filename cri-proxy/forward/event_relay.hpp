#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

namespace kelvo::cri_proxy::forward {

// GetContainerEvents: containerd's event stream relayed to kubelet one event
// per write, with nothing buffered; its final status becomes kubelet's.
// containerd's response fields are not passed on. Deletes itself once both
// the served call and the containerd call are done.
class EventRelay final : public ::grpc::ServerGenericBidiReactor {
 public:
  EventRelay(::grpc::GenericStub& stub, ::grpc::CallbackServerContext& context);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { release(); }

 private:
  // The call to containerd.
  class Upstream final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    explicit Upstream(EventRelay& relay) : relay_(relay) {}
    void OnReadDone(bool ok) override;
    void OnDone(const ::grpc::Status& status) override;

   private:
    EventRelay& relay_;
  };

  void opened();
  void upstream_done(const ::grpc::Status& status);
  void release();

  ::grpc::GenericStub& stub_;
  ::grpc::CallbackServerContext& context_;
  Upstream upstream_{*this};
  ::grpc::ClientContext call_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer event_;
  std::atomic<int> parts_alive_ = 1;

  std::mutex mutex_;
  bool opened_ = false;
  std::optional<::grpc::Status> status_override_;  // set when we end the stream ourselves
};

}  // namespace kelvo::cri_proxy::forward
