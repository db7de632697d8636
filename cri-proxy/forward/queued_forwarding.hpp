#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>

#include "cri-proxy/forward/queued_call.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::cri_proxy::forward {

// Every served call on gRPC's completion-queue API, taken by a thread of its
// own polling a queue of its own (gRPC's callback API would add two thread
// hops per call, and its threads would wait on kubelet's connection too).
// Plain forwards go to `containerd`, their call logs timed on `clock`;
// handlers run as tasks on `executor` over `state`, and the event stream
// comes from the state's containerd.
class QueuedForwarding {
 public:
  QueuedForwarding(::grpc::GenericStub& containerd, ProxyState& state, boost::asio::any_io_executor executor,
                   const platform::async::Clock& clock);
  ~QueuedForwarding();
  QueuedForwarding(const QueuedForwarding&) = delete;
  QueuedForwarding& operator=(const QueuedForwarding&) = delete;

  // Takes the calls of `builder`'s server.
  void register_on(::grpc::ServerBuilder& builder);
  // Starts the threads, once the server has started.
  void start();
  // Once the server is shut down and before it is destroyed (what is left on
  // the queues still refers to it): waits until every call taken has sent off
  // its answer or status (the server's shut-down cancelled what was open),
  // shuts the queues down, runs what is left on them, then joins the
  // threads. Also when destroyed.
  void stop();

  // Calls taken and not yet freed.
  std::size_t calls_in_flight() const { return calls_; }

 private:
  ::grpc::GenericStub& containerd_;
  ProxyState& state_;
  boost::asio::any_io_executor executor_;
  const platform::async::Clock& clock_;
  ::grpc::AsyncGenericService service_;
  std::atomic<std::size_t> calls_ = 0;
  std::atomic<std::size_t> unanswered_ = 0;
  std::vector<std::unique_ptr<ForwardingQueue>> queues_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace kelvo::cri_proxy::forward
