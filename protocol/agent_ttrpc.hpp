/*
 * Declares two typed clients, one for each service, and the interface and table factory for
 * serving the second of them. A caller builds a client from a connected platform::ttrpc::Client
 * and awaits its methods; failures come back as values in TtrpcResult. On the serving side, an
 * object derived from ShimProxyService is handed to create_shim_proxy(), whose result is
 * registered with a server. ShimProxyClient, ShimProxyService and that factory describe the same
 * operations, so a change to one has to be carried into the others.
 */
#pragma once

#include <memory>

#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/agent.pb.h"
#include "protocol/context.hpp"
#include "protocol/typed_ttrpc.hpp"

// Typed access to the guest agent's service and to the shim's extension
// service. Copies of a client share its connection; calls through them run
// concurrently. A client never reconnects: when its connection is lost every
// call fails and the owner replaces it.
namespace kelvo::protocol {

namespace sr = qiz::sandboxruntime;

// Inherits privately, so callers see only the typed methods: the generic unary() and stream(),
// which take any method name, stay out of reach, and an AgentClient does not convert to
// ServiceClient.
class AgentClient : private ServiceClient {
 public:
  // The full protobuf service name, package included. It views a string literal, so it stays valid
  // for the whole run of the program, whoever keeps the view.
  static constexpr std::string_view kService = "qiz.sandboxruntime.Agent";

  // Explicit, so a bare connection does not silently turn into a client of this service. Nothing
  // here checks that the peer really serves kService.
  explicit AgentClient(platform::ttrpc::Client client) : ServiceClient(std::move(client), kService) {}

  // Unary calls share this shape: one request in, one awaited result out, holding either the
  // response or the error.
  Awaitable<TtrpcResult<sr::SetupSandboxResponse>> setup_sandbox(const Context& context,
                                                                 const sr::SetupSandboxRequest& request);
  Awaitable<TtrpcResult<sr::PrepareImageResponse>> prepare_image(const Context& context,
                                                                 const sr::PrepareImageRequest& request);
  Awaitable<TtrpcResult<sr::MountHostImageResponse>> mount_host_image(const Context& context,
                                                                      const sr::MountHostImageRequest& request);
  Awaitable<TtrpcResult<sr::WriteFileResponse>> write_file(const Context& context,
                                                           const sr::WriteFileRequest& request);
  Awaitable<TtrpcResult<sr::ReadTerminationLogResponse>> read_termination_log(
      const Context& context, const sr::ReadTerminationLogRequest& request);
  // Two layers of outcome: the awaited result says whether the stream was opened, and the receiver
  // inside it then delivers the messages. ReadLogsResponse carries its bytes in field 1, the
  // layout BytesChunk decodes without copying.
  Awaitable<TtrpcResult<StreamReceiver<sr::ReadLogsResponse>>> read_logs(const Context& context,
                                                                         const sr::ReadLogsRequest& request);
  Awaitable<TtrpcResult<StreamReceiver<sr::ReadExecOutputResponse>>> read_exec_output(
      const Context& context, const sr::ReadExecOutputRequest& request);
  // Takes no request, since the data is sent piece by piece through the returned StreamSender. Its
  // first type is what goes out, its second the reply.
  Awaitable<TtrpcResult<StreamSender<sr::WriteStdinRequest, sr::WriteStdinResponse>>> write_stdin(
      const Context& context);
  Awaitable<TtrpcResult<sr::CreateContainerResponse>> create_container(const Context& context,
                                                                       const sr::CreateContainerRequest& request);
  // A server stream rather than a unary call, so one request can yield many events; the same holds
  // for stream_agent_logs().
  Awaitable<TtrpcResult<StreamReceiver<sr::OomEvent>>> watch_oom_events(const Context& context,
                                                                        const sr::WatchOomEventsRequest& request);
  Awaitable<TtrpcResult<sr::SetupVolumeResponse>> setup_volume(const Context& context,
                                                               const sr::SetupVolumeRequest& request);
  Awaitable<TtrpcResult<sr::SetSandboxPolicyResponse>> set_sandbox_policy(
      const Context& context, const sr::SetSandboxPolicyRequest& request);
  Awaitable<TtrpcResult<StreamReceiver<sr::LogEntry>>> stream_agent_logs(const Context& context,
                                                                         const sr::StreamAgentLogsRequest& request);
  Awaitable<TtrpcResult<sr::GetBootTimingsResponse>> get_boot_timings(const Context& context,
                                                                      const sr::GetBootTimingsRequest& request);
  Awaitable<TtrpcResult<sr::DebugExecResponse>> debug_exec(const Context& context,
                                                           const sr::DebugExecRequest& request);
  // Returns the same message type as the call of that name on ShimProxyClient, so code that reads
  // the stats can serve both.
  Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(const Context& context,
                                                                        const sr::GetStorageStatsRequest& request);
  // Named apart from ShimProxyClient::remove_container() although both take a
  // RemoveContainerRequest; the prefix is part of the method name on the wire too.
  Awaitable<TtrpcResult<sr::RemoveContainerResponse>> agent_remove_container(
      const Context& context, const sr::RemoveContainerRequest& request);
  Awaitable<TtrpcResult<sr::AgentInitGuestMetadataResponse>> agent_init_guest_metadata(
      const Context& context, const sr::AgentInitGuestMetadataRequest& request);
  Awaitable<TtrpcResult<sr::AgentUpdateGuestMetadataResponse>> agent_update_guest_metadata(
      const Context& context, const sr::AgentUpdateGuestMetadataRequest& request);
  Awaitable<TtrpcResult<sr::AgentGetSandboxMetricsResponse>> agent_get_sandbox_metrics(
      const Context& context, const sr::AgentGetSandboxMetricsRequest& request);
  // The shim sends sign responses and receives the guest's sign requests.
  Awaitable<TtrpcResult<BidiStream<sr::YrsCertSignResponse, sr::YrsCertSignRequest>>> stream_yrs_certs(
      const Context& context);
};

// The calling side of the service that create_shim_proxy() serves. Unlike the agent's, its methods
// are unary without exception, so it returns no stream handles that outlast a call.
class ShimProxyClient : private ServiceClient {
 public:
  // Also read by create_shim_proxy() to name the service table, so changing it here moves client
  // and server together.
  static constexpr std::string_view kService = "qiz.sandboxruntime.ShimProxy";

  // Hands the connection and the service name to the base, which is what directs the same unary()
  // code at this service instead of the agent's.
  explicit ShimProxyClient(platform::ttrpc::Client client) : ServiceClient(std::move(client), kService) {}

  Awaitable<TtrpcResult<sr::LoadImageResponse>> load_image(const Context& context,
                                                           const sr::LoadImageRequest& request);
  Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(const Context& context,
                                                                        const sr::GetStorageStatsRequest& request);
  Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> init_guest_metadata(
      const Context& context, const sr::InitGuestMetadataRequest& request);
  Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const Context& context, const sr::UpdateGuestMetadataRequest& request);
  Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> get_sandbox_metrics(
      const Context& context, const sr::GetSandboxMetricsRequest& request);
  Awaitable<TtrpcResult<sr::RemoveContainerResponse>> remove_container(const Context& context,
                                                                       const sr::RemoveContainerRequest& request);
};

// The six operations of the shim extension service, as the shim implements them.
class ShimProxyService {
 public:
  using RequestContext = platform::ttrpc::RequestContext;

  // Virtual so that deleting an implementation through a pointer to this interface runs the
  // derived destructor.
  virtual ~ShimProxyService() = default;

  // The request comes by value, so an implementation may move fields out of it and, if it is a
  // coroutine, keeps its own copy across suspensions. The context comes by reference and has no
  // such protection. A returned status error reaches the client as it is, so choose its code with
  // the caller in mind.
  virtual Awaitable<TtrpcResult<sr::LoadImageResponse>> load_image(const RequestContext& context,
                                                                   sr::LoadImageRequest request) = 0;
  virtual Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(
      const RequestContext& context, sr::GetStorageStatsRequest request) = 0;
  virtual Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> init_guest_metadata(
      const RequestContext& context, sr::InitGuestMetadataRequest request) = 0;
  virtual Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const RequestContext& context, sr::UpdateGuestMetadataRequest request) = 0;
  virtual Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> get_sandbox_metrics(
      const RequestContext& context, sr::GetSandboxMetricsRequest request) = 0;
  // Being pure virtual like the others, it must be overridden before an implementation can be
  // instantiated. A new operation added here therefore breaks the build of existing
  // implementations until they supply it.
  virtual Awaitable<TtrpcResult<sr::RemoveContainerResponse>> remove_container(
      const RequestContext& context, sr::RemoveContainerRequest request) = 0;
};

// The service table a ttrpc server registers for `implementation`: six unary
// methods under "qiz.sandboxruntime.ShimProxy". A status error of the
// implementation reaches the caller unchanged; any other error becomes
// UNKNOWN with the error's text.
platform::ttrpc::Service create_shim_proxy(std::shared_ptr<ShimProxyService> implementation);

}  // namespace kelvo::protocol
