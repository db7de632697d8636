/*
 * Declares the two ends of the Sandbox protocol in terms of protobuf messages, so that neither
 * callers nor implementers handle encoded bytes. A caller builds the client from a ttrpc
 * connection and awaits its methods, each of which takes a Context with time-out and metadata. An
 * implementer derives from the abstract service and passes a shared pointer to the factory, whose
 * result is registered with a ttrpc server. Both ends report failure through TtrpcResult, so a
 * reply must be checked before it is read.
 */
#pragma once

#include <memory>

#include "containerd/runtime/sandbox/v1/sandbox.pb.h"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/context.hpp"
#include "protocol/typed_ttrpc.hpp"

// containerd's Sandbox service: the shim serves it, containerd (and tests)
// call it.
namespace kelvo::protocol {

namespace sandbox_api = ::containerd::runtime::sandbox::v1;

// The base is private, so callers see just the typed methods and cannot send an arbitrary method
// name or message type through this client.
class SandboxClient : private ServiceClient {
 public:
  // The full protobuf service name, package included. The serving side builds its table from this
  // same constant, so changing it changes both ends together.
  static constexpr std::string_view kService = "containerd.runtime.sandbox.v1.Sandbox";

  // The client is taken by value and moved into the base; a caller that passes an lvalue keeps its
  // own copy and can build further typed clients on it.
  explicit SandboxClient(platform::ttrpc::Client client) : ServiceClient(std::move(client), kService) {}

  // Nothing is known about the outcome until the returned awaitable has been awaited.
  Awaitable<TtrpcResult<sandbox_api::CreateSandboxResponse>> create_sandbox(
      const Context& context, const sandbox_api::CreateSandboxRequest& request);
  Awaitable<TtrpcResult<sandbox_api::StartSandboxResponse>> start_sandbox(
      const Context& context, const sandbox_api::StartSandboxRequest& request);
  Awaitable<TtrpcResult<sandbox_api::PlatformResponse>> platform(const Context& context,
                                                                 const sandbox_api::PlatformRequest& request);
  Awaitable<TtrpcResult<sandbox_api::StopSandboxResponse>> stop_sandbox(const Context& context,
                                                                        const sandbox_api::StopSandboxRequest& request);
  Awaitable<TtrpcResult<sandbox_api::WaitSandboxResponse>> wait_sandbox(const Context& context,
                                                                        const sandbox_api::WaitSandboxRequest& request);
  Awaitable<TtrpcResult<sandbox_api::SandboxStatusResponse>> sandbox_status(
      const Context& context, const sandbox_api::SandboxStatusRequest& request);
  Awaitable<TtrpcResult<sandbox_api::PingResponse>> ping_sandbox(const Context& context,
                                                                 const sandbox_api::PingRequest& request);
  Awaitable<TtrpcResult<sandbox_api::ShutdownSandboxResponse>> shutdown_sandbox(
      const Context& context, const sandbox_api::ShutdownSandboxRequest& request);
  Awaitable<TtrpcResult<sandbox_api::SandboxMetricsResponse>> sandbox_metrics(
      const Context& context, const sandbox_api::SandboxMetricsRequest& request);
};

// The nine operations of the Sandbox service, as the shim implements them.
class SandboxService {
 public:
  using RequestContext = platform::ttrpc::RequestContext;

  // Implementations are held through pointers to this base, so destruction has to be virtual.
  virtual ~SandboxService() = default;

  // The request comes by value, so an implementation written as a coroutine keeps it in its own
  // frame across suspensions. The context is a reference, and such a coroutine stores only the
  // reference.
  virtual Awaitable<TtrpcResult<sandbox_api::CreateSandboxResponse>> create_sandbox(
      const RequestContext& context, sandbox_api::CreateSandboxRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::StartSandboxResponse>> start_sandbox(
      const RequestContext& context, sandbox_api::StartSandboxRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::PlatformResponse>> platform(const RequestContext& context,
                                                                         sandbox_api::PlatformRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::StopSandboxResponse>> stop_sandbox(
      const RequestContext& context, sandbox_api::StopSandboxRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::WaitSandboxResponse>> wait_sandbox(
      const RequestContext& context, sandbox_api::WaitSandboxRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::SandboxStatusResponse>> sandbox_status(
      const RequestContext& context, sandbox_api::SandboxStatusRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::PingResponse>> ping_sandbox(const RequestContext& context,
                                                                         sandbox_api::PingRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::ShutdownSandboxResponse>> shutdown_sandbox(
      const RequestContext& context, sandbox_api::ShutdownSandboxRequest request) = 0;
  virtual Awaitable<TtrpcResult<sandbox_api::SandboxMetricsResponse>> sandbox_metrics(
      const RequestContext& context, sandbox_api::SandboxMetricsRequest request) = 0;
};

// The service table a ttrpc server registers for `implementation`: nine unary
// methods under "containerd.runtime.sandbox.v1.Sandbox", in the service
// definition's order. A status error of the implementation reaches the
// caller unchanged; any other error becomes UNKNOWN with the error's text.
platform::ttrpc::Service create_sandbox_service(std::shared_ptr<SandboxService> implementation);

}  // namespace kelvo::protocol
