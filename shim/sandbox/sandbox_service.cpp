/*
 * Connects the Sandbox ttrpc service to the functions that do the work. Most handlers move the
 * request into a function of the same name, wait for its result and pass it through one
 * conversion, which turns a sandbox error into a ttrpc error. The platform and ping calls are
 * answered on the spot, without the shim object. The handlers do no checks of their own.
 */
#include "shim/sandbox/sandbox_service.hpp"

#include "platform/log/logger.hpp"
#include "shim/sandbox/create_sandbox.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_metrics.hpp"
#include "shim/sandbox/sandbox_status.hpp"
#include "shim/sandbox/shutdown_sandbox.hpp"
#include "shim/sandbox/start_sandbox.hpp"
#include "shim/sandbox/stop_sandbox.hpp"
#include "shim/sandbox/wait_sandbox.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;
using protocol::TtrpcResult;

// The single place where an error's kind becomes a ttrpc status, so handler functions can work
// with SandboxError alone. A success value is moved out, not copied.
template <class T>
TtrpcResult<T> to_reply(SandboxResult<T> result) {
  if (!result) return std::unexpected(result.error().to_ttrpc());
  return std::move(*result);
}

}  // namespace

Awaitable<TtrpcResult<sandbox_api::CreateSandboxResponse>> SandboxService::create_sandbox(
    const RequestContext&, sandbox_api::CreateSandboxRequest request) {
  // The `sandbox::` qualifier is needed here and in the handlers below: the bare name would find
  // this member function instead of the free one.
  co_return to_reply(co_await sandbox::create_sandbox(*shim_, clock_, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::StartSandboxResponse>> SandboxService::start_sandbox(
    const RequestContext& context, sandbox_api::StartSandboxRequest request) {
  // Passes the shim pointer itself, as the stop does, where the other handlers pass a reference to
  // the object. The request context goes along too.
  co_return to_reply(co_await sandbox::start_sandbox(shim_, context, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::PlatformResponse>> SandboxService::platform(const RequestContext&,
                                                                               sandbox_api::PlatformRequest) {
  sandbox_api::PlatformResponse response;
  // Fixed values, not read from the host; a build for another architecture needs them changed.
  response.mutable_platform()->set_os("linux");
  response.mutable_platform()->set_architecture("arm64");
  co_return response;
}

Awaitable<TtrpcResult<sandbox_api::StopSandboxResponse>> SandboxService::stop_sandbox(
    const RequestContext&, sandbox_api::StopSandboxRequest request) {
  co_return to_reply(co_await sandbox::stop_sandbox(shim_, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::WaitSandboxResponse>> SandboxService::wait_sandbox(
    const RequestContext& context, sandbox_api::WaitSandboxRequest request) {
  co_return to_reply(co_await sandbox::wait_sandbox(*shim_, context, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::SandboxStatusResponse>> SandboxService::sandbox_status(
    const RequestContext&, sandbox_api::SandboxStatusRequest request) {
  co_return to_reply(co_await sandbox::sandbox_status(*shim_, std::move(request)));
}

Awaitable<TtrpcResult<sandbox_api::PingResponse>> SandboxService::ping_sandbox(const RequestContext&,
                                                                               sandbox_api::PingRequest) {
  // Neither the request's id nor the VM is looked at, so a reply shows only that the service is
  // handling calls.
  platform::log::debug(kShimLogTarget, "PingSandbox");
  co_return sandbox_api::PingResponse();
}

Awaitable<TtrpcResult<sandbox_api::ShutdownSandboxResponse>> SandboxService::shutdown_sandbox(
    const RequestContext&, sandbox_api::ShutdownSandboxRequest request) {
  // The one forwarded call that is not awaited: the function has returned its result before the
  // reply is built, and it takes the request without a move.
  co_return to_reply(sandbox::shutdown_sandbox(*shim_, request));
}

Awaitable<TtrpcResult<sandbox_api::SandboxMetricsResponse>> SandboxService::sandbox_metrics(
    const RequestContext&, sandbox_api::SandboxMetricsRequest request) {
  co_return to_reply(co_await sandbox::sandbox_metrics(*shim_, std::move(request)));
}

}  // namespace kelvo::shim::sandbox
