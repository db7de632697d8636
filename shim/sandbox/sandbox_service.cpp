#include "shim/sandbox/sandbox_service.hpp"

#include "platform/log/logger.hpp"
#include "shim/sandbox/create_sandbox.hpp"
#include "shim/sandbox/sandbox_status.hpp"
#include "shim/sandbox/start_sandbox.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;
using protocol::TtrpcResult;

constexpr std::string_view kSandboxServiceLogTarget = "kelvo_sandbox_shim::shim";

template <class T>
TtrpcResult<T> to_reply(SandboxResult<T> result) {
  if (!result) return std::unexpected(result.error().to_ttrpc());
  return std::move(*result);
}

protocol::TtrpcError unimplemented(std::string_view method) {
  return protocol::TtrpcError::rpc_status(
      platform::ttrpc::Status(platform::ttrpc::Code::Unimplemented, std::string(method) + " is not implemented"));
}

}  // namespace

Awaitable<TtrpcResult<sandbox_api::CreateSandboxResponse>> SandboxService::create_sandbox(
    const RequestContext&, sandbox_api::CreateSandboxRequest request) {
  co_return to_reply(co_await sandbox::create_sandbox(*shim_, clock_, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::StartSandboxResponse>> SandboxService::start_sandbox(
    const RequestContext& context, sandbox_api::StartSandboxRequest request) {
  co_return to_reply(co_await sandbox::start_sandbox(shim_, context, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::PlatformResponse>> SandboxService::platform(const RequestContext&,
                                                                               sandbox_api::PlatformRequest) {
  sandbox_api::PlatformResponse response;
  response.mutable_platform()->set_os("linux");
  response.mutable_platform()->set_architecture("arm64");
  co_return response;
}

Awaitable<TtrpcResult<sandbox_api::StopSandboxResponse>> SandboxService::stop_sandbox(const RequestContext&,
                                                                                      sandbox_api::StopSandboxRequest) {
  co_return std::unexpected(unimplemented("StopSandbox"));
}

Awaitable<TtrpcResult<sandbox_api::WaitSandboxResponse>> SandboxService::wait_sandbox(const RequestContext&,
                                                                                      sandbox_api::WaitSandboxRequest) {
  co_return std::unexpected(unimplemented("WaitSandbox"));
}

Awaitable<TtrpcResult<sandbox_api::SandboxStatusResponse>> SandboxService::sandbox_status(
    const RequestContext&, sandbox_api::SandboxStatusRequest request) {
  co_return to_reply(co_await sandbox::sandbox_status(*shim_, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::PingResponse>> SandboxService::ping_sandbox(const RequestContext&,
                                                                               sandbox_api::PingRequest) {
  platform::log::debug(kSandboxServiceLogTarget, "PingSandbox");
  co_return sandbox_api::PingResponse();
}

Awaitable<TtrpcResult<sandbox_api::ShutdownSandboxResponse>> SandboxService::shutdown_sandbox(
    const RequestContext&, sandbox_api::ShutdownSandboxRequest) {
  co_return std::unexpected(unimplemented("ShutdownSandbox"));
}

Awaitable<TtrpcResult<sandbox_api::SandboxMetricsResponse>> SandboxService::sandbox_metrics(
    const RequestContext&, sandbox_api::SandboxMetricsRequest) {
  co_return std::unexpected(unimplemented("SandboxMetrics"));
}

}  // namespace kelvo::shim::sandbox
