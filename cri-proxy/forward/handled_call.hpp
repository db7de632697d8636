#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>

#include "cri-proxy/forward/call.hpp"
#include "cri-proxy/forward/outcome.hpp"
#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace kelvo::cri_proxy::forward {

// A method's handler: what the method adds around its forward.
using MethodHandler = platform::Awaitable<Outcome> (*)(ProxyState& state, const Call& call);

// One served unary call run by its handler as a task of its own on
// `executor`. When kubelet cancels the call or its deadline passes, the
// handler is cancelled where it stands and nothing after it runs. Deletes
// itself once both the served call and the handler are done.
class HandledCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  HandledCall(ProxyState& state, const Method& method, MethodHandler handler, ::grpc::CallbackServerContext& context,
              boost::asio::any_io_executor executor);

  void OnReadDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { release(); }

 private:
  // Holds the call alive for its handler: released with the handler's frame,
  // also when the handler never starts.
  class Hold {
   public:
    explicit Hold(HandledCall& call) : call_(&call) { ++call.parts_alive_; }
    Hold(Hold&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (call_ != nullptr) call_->release();
    }

   private:
    HandledCall* call_;
  };

  platform::Awaitable<void> run(Call call, Hold hold);
  // Sends the outcome, unless the call has ended already.
  void answer(Outcome outcome);
  void end(const ::grpc::Status& status);
  void release();

  ProxyState& state_;
  const Method& method_;
  MethodHandler handler_;
  ::grpc::CallbackServerContext& context_;
  boost::asio::any_io_executor executor_;
  platform::async::CancellationToken token_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer reply_;
  std::atomic<int> parts_alive_ = 1;
  std::mutex mutex_;
  bool ended_ = false;
};

}  // namespace kelvo::cri_proxy::forward
