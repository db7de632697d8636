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

// The plain forward on gRPC's completion-queue API: every call that reaches
// the server's generic service is carried to `containerd` by threads of its
// own, one per CPU this process may run on, each polling a queue of its own
// (gRPC's callback API would add two thread hops per call). Call logs are
// timed on `clock`.
class QueuedForwarding {
 public:
  QueuedForwarding(::grpc::GenericStub& containerd, const platform::async::Clock& clock);
  ~QueuedForwarding();
  QueuedForwarding(const QueuedForwarding&) = delete;
  QueuedForwarding& operator=(const QueuedForwarding&) = delete;

  // Takes the calls of `builder`'s server that no registered service serves.
  void register_on(::grpc::ServerBuilder& builder);
  // Starts the threads, once the server has started.
  void start();
  // Once the server is shut down and before it is destroyed (what is left on
  // the queues still refers to it): shuts the queues down, runs what is left
  // on them, then joins the threads. Also when destroyed.
  void stop();

  // Calls taken and not yet freed.
  std::size_t calls_in_flight() const { return calls_; }

 private:
  ::grpc::GenericStub& containerd_;
  const platform::async::Clock& clock_;
  ::grpc::AsyncGenericService service_;
  std::atomic<std::size_t> calls_ = 0;
  std::vector<std::unique_ptr<ForwardingQueue>> queues_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace kelvo::cri_proxy::forward
