/*
 * Presents one shim to containerd as its Sandbox service. Each override receives the call's
 * context and its request by value and yields a ttrpc result asynchronously. The service keeps no
 * sandbox state of its own: the calls meet in the one shim object held here, so what a start
 * records there is what a later status, stop or shutdown finds.
 */
#pragma once

#include <memory>

#include "platform/async/clock.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"

namespace kelvo::shim::sandbox {

// containerd's Sandbox service on the shim object.
class SandboxService final : public protocol::SandboxService {
 public:
  // Takes a share of the shim but only borrows the clock, which must therefore outlive this
  // service.
  SandboxService(std::shared_ptr<KelvoSandboxShim> shim, platform::async::Clock& clock)
      : shim_(std::move(shim)), clock_(clock) {}

  // protocol::SandboxService
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::CreateSandboxResponse>> create_sandbox(
      const RequestContext& context, protocol::sandbox_api::CreateSandboxRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::StartSandboxResponse>> start_sandbox(
      const RequestContext& context, protocol::sandbox_api::StartSandboxRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::PlatformResponse>> platform(
      const RequestContext& context, protocol::sandbox_api::PlatformRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::StopSandboxResponse>> stop_sandbox(
      const RequestContext& context, protocol::sandbox_api::StopSandboxRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::WaitSandboxResponse>> wait_sandbox(
      const RequestContext& context, protocol::sandbox_api::WaitSandboxRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::SandboxStatusResponse>> sandbox_status(
      const RequestContext& context, protocol::sandbox_api::SandboxStatusRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::PingResponse>> ping_sandbox(
      const RequestContext& context, protocol::sandbox_api::PingRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::ShutdownSandboxResponse>> shutdown_sandbox(
      const RequestContext& context, protocol::sandbox_api::ShutdownSandboxRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sandbox_api::SandboxMetricsResponse>> sandbox_metrics(
      const RequestContext& context, protocol::sandbox_api::SandboxMetricsRequest request) override;

 private:
  // Shared rather than borrowed: a start goes on detached from the call that asked for it and
  // needs its own share of the shim to stay valid.
  std::shared_ptr<KelvoSandboxShim> shim_;
  // Held by reference, which also rules out assigning one service to another.
  platform::async::Clock& clock_;
};

}  // namespace kelvo::shim::sandbox
