#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/methods.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::cri_proxy::forward {

// One completion queue of the plain forward and what the calls served on it
// share. A call's served and containerd sides both complete on it, so one
// thread runs all of a call's steps.
struct ForwardingQueue {
  ForwardingQueue(::grpc::AsyncGenericService& service, ::grpc::GenericStub& containerd,
                  const platform::async::Clock& clock, std::unique_ptr<::grpc::ServerCompletionQueue> queue,
                  std::atomic<std::size_t>& calls)
      : service(service), containerd(containerd), clock(clock), queue(std::move(queue)), calls(calls) {}

  // Shuts the queue down: no call waits on it afterwards.
  void close();

  ::grpc::AsyncGenericService& service;
  ::grpc::GenericStub& containerd;
  const platform::async::Clock& clock;
  const std::unique_ptr<::grpc::ServerCompletionQueue> queue;
  std::atomic<std::size_t>& calls;  // calls taken and not yet freed, over every queue
  std::mutex mutex;                 // orders waiting for a call against close()
  bool closed = false;
};

// One call of the plain forward: the request's bytes as they arrived, its
// metadata and deadline to the method of the same path on containerd;
// containerd's reply bytes, header and trailer fields, or its status, back.
// A method the proxy does not serve is UNIMPLEMENTED. Deletes itself once
// gRPC holds none of its tags.
class QueuedCall {
 public:
  // Waits on `queue` for the next call; nothing once the queue is closed.
  static void await_next(ForwardingQueue& queue);

  // Runs the step `tag` names, whose operation ended with `ok`.
  static void run(void* tag, bool ok);

  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;

 private:
  // A step of the call, handed to gRPC as a completion-queue tag.
  struct Tag {
    QueuedCall* call;
    void (QueuedCall::*step)(bool ok);
  };

  explicit QueuedCall(ForwardingQueue& queue);
  ~QueuedCall();

  void arrived(bool ok);
  void read(bool ok);
  void answered(bool ok);
  void sent(bool ok);
  void ended(bool ok);

  // Hands `tag` to gRPC: the call lives until it comes back.
  void* expect(Tag& tag);
  void finish(const ::grpc::Status& status);

  ForwardingQueue& queue_;
  Tag arrived_{this, &QueuedCall::arrived};
  Tag read_{this, &QueuedCall::read};
  Tag answered_{this, &QueuedCall::answered};
  Tag sent_{this, &QueuedCall::sent};
  Tag ended_{this, &QueuedCall::ended};
  int tags_out_ = 0;
  bool taken_ = false;  // a call arrived

  ::grpc::GenericServerContext served_;
  ::grpc::GenericServerAsyncReaderWriter stream_{&served_};
  const Method* method_ = nullptr;
  ::grpc::ByteBuffer request_;
  std::optional<CallLog> log_;

  ::grpc::ClientContext upstream_;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reply_reader_;
  ::grpc::ByteBuffer reply_;
  ::grpc::Status status_;
  bool cancelled_ = false;
};

}  // namespace kelvo::cri_proxy::forward
