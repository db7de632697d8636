#pragma once

#include <string>
#include <string_view>

#include "cri-proxy/forward/call.hpp"
#include "cri-proxy/forward/outcome.hpp"
#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"

// The methods that add to the plain forward; every other method is the
// per-call forward alone.
namespace kelvo::cri_proxy::forward {

// A method's handler: what the method adds around its forward.
using MethodHandler = platform::Awaitable<Outcome> (*)(ProxyState& state, const Call& call);

// The handler of the method at `path`; nullptr for a plain forward.
MethodHandler find_handler(std::string_view path);

// Pod sandbox calls.
platform::Awaitable<Outcome> run_pod_sandbox(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> remove_pod_sandbox(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> update_pod_sandbox_resources(ProxyState& state, const Call& call);

// Container calls.
platform::Awaitable<Outcome> create_container(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> start_container(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> remove_container(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> update_container_resources(ProxyState& state, const Call& call);

// Statistics calls, with the storage-statistics overlay.
platform::Awaitable<Outcome> container_stats(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> list_container_stats(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> pod_sandbox_stats(ProxyState& state, const Call& call);
platform::Awaitable<Outcome> list_pod_sandbox_stats(ProxyState& state, const Call& call);

// Image calls.
platform::Awaitable<Outcome> pull_image(ProxyState& state, const Call& call);

// FAILED_PRECONDITION for a resize of one of this runtime's sandboxes or
// containers: `kind` is "sandbox" or "container".
Outcome resize_refusal(std::string_view kind, const std::string& id);

}  // namespace kelvo::cri_proxy::forward
