#include "cri-proxy/forward/queued_forwarding.hpp"

#include <pthread.h>

#include <utility>

namespace kelvo::cri_proxy::forward {

namespace {

// Calls each queue awaits at once, so that a burst does not wait for the next to be asked for.
constexpr int kCallsAwaited = 4;
// How the queues' threads show in the process's thread list.
constexpr const char* kThreadName = "cri-forward";

// kubelet's calls come on one connection, which gRPC serves from one queue,
// while every queue's thread waits on that connection's reads: a second
// queue would only add a wake per call.
constexpr int kQueues = 1;

// Runs the queue's steps until it is shut down and empty.
void drain(ForwardingQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue.queue->Next(&tag, &ok)) QueuedCall::run(tag, ok);
}

}  // namespace

QueuedForwarding::QueuedForwarding(::grpc::GenericStub& containerd, ProxyState& state,
                                   boost::asio::any_io_executor executor, const platform::async::Clock& clock)
    : containerd_(containerd), state_(state), executor_(std::move(executor)), clock_(clock) {}

QueuedForwarding::~QueuedForwarding() { stop(); }

void QueuedForwarding::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Until then a call may still start an operation on its queue.
  for (auto left = unanswered_.load(); left != 0; left = unanswered_.load()) unanswered_.wait(left);
  for (auto& queue : queues_) queue->close();
  for (auto& thread : threads_) thread.join();
  if (threads_.empty()) {
    for (auto& queue : queues_) drain(*queue);
  }
}

void QueuedForwarding::register_on(::grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < kQueues; ++i) {
    queues_.push_back(std::make_unique<ForwardingQueue>(service_, containerd_, state_, executor_, clock_,
                                                        builder.AddCompletionQueue(), calls_, unanswered_));
  }
}

void QueuedForwarding::start() {
  for (auto& queue : queues_) {
    for (int i = 0; i < kCallsAwaited; ++i) QueuedCall::await_next(*queue);
    threads_.emplace_back([&queue = *queue] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      drain(queue);
    });
  }
}

}  // namespace kelvo::cri_proxy::forward
