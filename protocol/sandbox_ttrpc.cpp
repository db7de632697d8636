/*
 * Carries the typed Sandbox calls over ttrpc, on both the calling and the serving side. Each
 * client method hands its request and the method's wire name to the inherited unary call, which
 * gives back a typed reply or an error. On the serving side, a table maps the same wire names to
 * the member functions of an implementation. The names are plain strings, so a mismatch between
 * the two halves shows up only when a call is made.
 */
#include "protocol/sandbox_ttrpc.hpp"

namespace kelvo::protocol {

// The reply type is spelled out as a template argument because none of the call's arguments
// mentions it.
Awaitable<TtrpcResult<sandbox_api::CreateSandboxResponse>> SandboxClient::create_sandbox(
    const Context& context, const sandbox_api::CreateSandboxRequest& request) {
  return unary<sandbox_api::CreateSandboxResponse>("CreateSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::StartSandboxResponse>> SandboxClient::start_sandbox(
    const Context& context, const sandbox_api::StartSandboxRequest& request) {
  return unary<sandbox_api::StartSandboxResponse>("StartSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::PlatformResponse>> SandboxClient::platform(
    const Context& context, const sandbox_api::PlatformRequest& request) {
  return unary<sandbox_api::PlatformResponse>("Platform", context, request);
}

Awaitable<TtrpcResult<sandbox_api::StopSandboxResponse>> SandboxClient::stop_sandbox(
    const Context& context, const sandbox_api::StopSandboxRequest& request) {
  return unary<sandbox_api::StopSandboxResponse>("StopSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::WaitSandboxResponse>> SandboxClient::wait_sandbox(
    const Context& context, const sandbox_api::WaitSandboxRequest& request) {
  return unary<sandbox_api::WaitSandboxResponse>("WaitSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::SandboxStatusResponse>> SandboxClient::sandbox_status(
    const Context& context, const sandbox_api::SandboxStatusRequest& request) {
  return unary<sandbox_api::SandboxStatusResponse>("SandboxStatus", context, request);
}

// The wire name is PingSandbox, although the message types are plain PingRequest and PingResponse.
Awaitable<TtrpcResult<sandbox_api::PingResponse>> SandboxClient::ping_sandbox(const Context& context,
                                                                              const sandbox_api::PingRequest& request) {
  return unary<sandbox_api::PingResponse>("PingSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::ShutdownSandboxResponse>> SandboxClient::shutdown_sandbox(
    const Context& context, const sandbox_api::ShutdownSandboxRequest& request) {
  return unary<sandbox_api::ShutdownSandboxResponse>("ShutdownSandbox", context, request);
}

Awaitable<TtrpcResult<sandbox_api::SandboxMetricsResponse>> SandboxClient::sandbox_metrics(
    const Context& context, const sandbox_api::SandboxMetricsRequest& request) {
  return unary<sandbox_api::SandboxMetricsResponse>("SandboxMetrics", context, request);
}

// The same pointer goes into nine handlers, so it is passed on without a move; moving it into the
// first would leave the others with null.
platform::ttrpc::Service create_sandbox_service(std::shared_ptr<SandboxService> implementation) {
  // Taking the name from the client's constant keeps both sides under one service name.
  platform::ttrpc::Service service{std::string(SandboxClient::kService)};
  // Each string here must equal the one the client method passes to unary, and each must be paired
  // with the member function that takes that method's request type.
  service.unary("CreateSandbox", unary_handler(implementation, &SandboxService::create_sandbox))
      .unary("StartSandbox", unary_handler(implementation, &SandboxService::start_sandbox))
      .unary("Platform", unary_handler(implementation, &SandboxService::platform))
      .unary("StopSandbox", unary_handler(implementation, &SandboxService::stop_sandbox))
      .unary("WaitSandbox", unary_handler(implementation, &SandboxService::wait_sandbox))
      .unary("SandboxStatus", unary_handler(implementation, &SandboxService::sandbox_status))
      .unary("PingSandbox", unary_handler(implementation, &SandboxService::ping_sandbox))
      .unary("ShutdownSandbox", unary_handler(implementation, &SandboxService::shutdown_sandbox))
      .unary("SandboxMetrics", unary_handler(implementation, &SandboxService::sandbox_metrics));
  return service;
}

}  // namespace kelvo::protocol
