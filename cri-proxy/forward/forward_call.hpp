#pragma once

#include <grpcpp/support/byte_buffer.h>

#include "cri-proxy/forward/call.hpp"
#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/outcome.hpp"
#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::cri_proxy::forward {

// The per-call forward as a step of a handler: `request` to the call's
// method on containerd, with the call's fields and deadline; containerd's
// reply or status. When the handler's task is cancelled (kubelet gave up),
// containerd's call is cancelled and the step ends with operation_aborted.
platform::Awaitable<Outcome> forward(ProxyState& state, const Call& call, ::grpc::ByteBuffer request);

// The call's own request, inside the method's call log at `level`.
platform::Awaitable<Outcome> logged_forward(ProxyState& state, const Call& call,
                                            CallLogLevel level = CallLogLevel::Trace);

}  // namespace kelvo::cri_proxy::forward
