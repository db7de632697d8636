/*
 * Turns typed calls into named ttrpc calls and, for the shim's service, builds the method table
 * that answers them. A client method does no work of its own: it fixes the response type and the
 * method name, then hands back the awaitable made by unary() or stream() of the ServiceClient
 * base. Unary calls pass their request by reference, server-streaming calls pass its address, and
 * the client-streaming and bidirectional calls pass none. create_shim_proxy() repeats the method
 * names that ShimProxyClient sends, so the two lists have to change together.
 */
#include "protocol/agent_ttrpc.hpp"

namespace kelvo::protocol {

using platform::ttrpc::StreamKind;

// Not a coroutine itself: with no co_await or co_return it runs straight through and returns the
// awaitable from unary(). `context` and `request` are passed on as references, and no copy is made
// here that would keep a temporary alive.
Awaitable<TtrpcResult<sr::SetupSandboxResponse>> AgentClient::setup_sandbox(const Context& context,
                                                                            const sr::SetupSandboxRequest& request) {
  // The name is a plain string and the response type a template argument, so the compiler can't
  // check that they belong together. A misspelt name still builds and shows up only once the call
  // is made.
  return unary<sr::SetupSandboxResponse>("SetupSandbox", context, request);
}

Awaitable<TtrpcResult<sr::PrepareImageResponse>> AgentClient::prepare_image(const Context& context,
                                                                            const sr::PrepareImageRequest& request) {
  return unary<sr::PrepareImageResponse>("PrepareImage", context, request);
}

Awaitable<TtrpcResult<sr::MountHostImageResponse>> AgentClient::mount_host_image(
    const Context& context, const sr::MountHostImageRequest& request) {
  return unary<sr::MountHostImageResponse>("MountHostImage", context, request);
}

Awaitable<TtrpcResult<sr::WriteFileResponse>> AgentClient::write_file(const Context& context,
                                                                      const sr::WriteFileRequest& request) {
  return unary<sr::WriteFileResponse>("WriteFile", context, request);
}

Awaitable<TtrpcResult<sr::ReadTerminationLogResponse>> AgentClient::read_termination_log(
    const Context& context, const sr::ReadTerminationLogRequest& request) {
  return unary<sr::ReadTerminationLogResponse>("ReadTerminationLog", context, request);
}

Awaitable<TtrpcResult<StreamReceiver<sr::ReadLogsResponse>>> AgentClient::read_logs(
    const Context& context, const sr::ReadLogsRequest& request) {
  // The request goes in by address because it is an optional argument of stream(): write_stdin()
  // and stream_yrs_certs() leave it out.
  return stream<StreamReceiver<sr::ReadLogsResponse>>("ReadLogs", StreamKind::ServerStreaming, context, &request);
}

Awaitable<TtrpcResult<StreamReceiver<sr::ReadExecOutputResponse>>> AgentClient::read_exec_output(
    const Context& context, const sr::ReadExecOutputRequest& request) {
  // The outer TtrpcResult covers opening the stream; on success it holds the receiver from which
  // the output chunks are then read.
  return stream<StreamReceiver<sr::ReadExecOutputResponse>>("ReadExecOutput", StreamKind::ServerStreaming, context, &request);
}

Awaitable<TtrpcResult<StreamSender<sr::WriteStdinRequest, sr::WriteStdinResponse>>> AgentClient::write_stdin(
    const Context& context) {
  // The StreamKind has to fit the handle type: ClientStreaming goes with a StreamSender,
  // ServerStreaming with a StreamReceiver. No request is passed, as the WriteStdinRequest messages
  // go out later through the sender.
  return stream<StreamSender<sr::WriteStdinRequest, sr::WriteStdinResponse>>("WriteStdin", StreamKind::ClientStreaming, context);
}

Awaitable<TtrpcResult<sr::CreateContainerResponse>> AgentClient::create_container(
    const Context& context, const sr::CreateContainerRequest& request) {
  return unary<sr::CreateContainerResponse>("CreateContainer", context, request);
}

Awaitable<TtrpcResult<StreamReceiver<sr::OomEvent>>> AgentClient::watch_oom_events(
    const Context& context, const sr::WatchOomEventsRequest& request) {
  // The element type is the event itself, OomEvent, so one received message is one event.
  return stream<StreamReceiver<sr::OomEvent>>("WatchOomEvents", StreamKind::ServerStreaming, context, &request);
}

Awaitable<TtrpcResult<sr::SetupVolumeResponse>> AgentClient::setup_volume(const Context& context,
                                                                          const sr::SetupVolumeRequest& request) {
  return unary<sr::SetupVolumeResponse>("SetupVolume", context, request);
}

Awaitable<TtrpcResult<sr::SetSandboxPolicyResponse>> AgentClient::set_sandbox_policy(
    const Context& context, const sr::SetSandboxPolicyRequest& request) {
  return unary<sr::SetSandboxPolicyResponse>("SetSandboxPolicy", context, request);
}

Awaitable<TtrpcResult<StreamReceiver<sr::LogEntry>>> AgentClient::stream_agent_logs(
    const Context& context, const sr::StreamAgentLogsRequest& request) {
  return stream<StreamReceiver<sr::LogEntry>>("StreamAgentLogs", StreamKind::ServerStreaming, context, &request);
}

Awaitable<TtrpcResult<sr::GetBootTimingsResponse>> AgentClient::get_boot_timings(
    const Context& context, const sr::GetBootTimingsRequest& request) {
  return unary<sr::GetBootTimingsResponse>("GetBootTimings", context, request);
}

Awaitable<TtrpcResult<sr::DebugExecResponse>> AgentClient::debug_exec(const Context& context,
                                                                      const sr::DebugExecRequest& request) {
  return unary<sr::DebugExecResponse>("DebugExec", context, request);
}

Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> AgentClient::get_storage_stats(
    const Context& context, const sr::GetStorageStatsRequest& request) {
  // Same method name and message types as ShimProxyClient::get_storage_stats(). What tells the two
  // apart is the service name each constructor gives to ServiceClient, and the connection it was
  // built on.
  return unary<sr::GetStorageStatsResponse>("GetStorageStats", context, request);
}

Awaitable<TtrpcResult<sr::RemoveContainerResponse>> AgentClient::agent_remove_container(
    const Context& context, const sr::RemoveContainerRequest& request) {
  // The wire name carries the Agent prefix here, while ShimProxyClient::remove_container() uses
  // the same messages under "RemoveContainer". The names are not interchangeable, since each
  // belongs to its own service.
  return unary<sr::RemoveContainerResponse>("AgentRemoveContainer", context, request);
}

Awaitable<TtrpcResult<sr::AgentInitGuestMetadataResponse>> AgentClient::agent_init_guest_metadata(
    const Context& context, const sr::AgentInitGuestMetadataRequest& request) {
  // The agent's metadata and metrics calls have Agent-prefixed message types of their own, so a
  // request built for the shim's InitGuestMetadata does not compile here.
  return unary<sr::AgentInitGuestMetadataResponse>("AgentInitGuestMetadata", context, request);
}

Awaitable<TtrpcResult<sr::AgentUpdateGuestMetadataResponse>> AgentClient::agent_update_guest_metadata(
    const Context& context, const sr::AgentUpdateGuestMetadataRequest& request) {
  return unary<sr::AgentUpdateGuestMetadataResponse>("AgentUpdateGuestMetadata", context, request);
}

Awaitable<TtrpcResult<sr::AgentGetSandboxMetricsResponse>> AgentClient::agent_get_sandbox_metrics(
    const Context& context, const sr::AgentGetSandboxMetricsRequest& request) {
  return unary<sr::AgentGetSandboxMetricsResponse>("AgentGetSandboxMetrics", context, request);
}

Awaitable<TtrpcResult<BidiStream<sr::YrsCertSignResponse, sr::YrsCertSignRequest>>> AgentClient::stream_yrs_certs(
    const Context& context) {
  // The types stand in the order sent, then received, as in write_stdin(). Because the guest is
  // the one asking, that puts the Response type before the Request type.
  return stream<BidiStream<sr::YrsCertSignResponse, sr::YrsCertSignRequest>>("StreamYrsCerts", StreamKind::Bidirectional, context);
}

Awaitable<TtrpcResult<sr::LoadImageResponse>> ShimProxyClient::load_image(const Context& context,
                                                                          const sr::LoadImageRequest& request) {
  // From here on the names must match the rows in create_shim_proxy() letter for letter, as the
  // strings are written out separately on both sides.
  return unary<sr::LoadImageResponse>("LoadImage", context, request);
}

Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> ShimProxyClient::get_storage_stats(
    const Context& context, const sr::GetStorageStatsRequest& request) {
  return unary<sr::GetStorageStatsResponse>("GetStorageStats", context, request);
}

Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> ShimProxyClient::init_guest_metadata(
    const Context& context, const sr::InitGuestMetadataRequest& request) {
  return unary<sr::InitGuestMetadataResponse>("InitGuestMetadata", context, request);
}

Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> ShimProxyClient::update_guest_metadata(
    const Context& context, const sr::UpdateGuestMetadataRequest& request) {
  return unary<sr::UpdateGuestMetadataResponse>("UpdateGuestMetadata", context, request);
}

Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> ShimProxyClient::get_sandbox_metrics(
    const Context& context, const sr::GetSandboxMetricsRequest& request) {
  return unary<sr::GetSandboxMetricsResponse>("GetSandboxMetrics", context, request);
}

Awaitable<TtrpcResult<sr::RemoveContainerResponse>> ShimProxyClient::remove_container(
    const Context& context, const sr::RemoveContainerRequest& request) {
  return unary<sr::RemoveContainerResponse>("RemoveContainer", context, request);
}

// The `handler` lambda captures `implementation` by reference, which holds because it is called
// only while the table is being built and does not leave this function. Each call turns one member
// function pointer into a handler for one row.
platform::ttrpc::Service create_shim_proxy(std::shared_ptr<ShimProxyService> implementation) {
  // A failure that is not a status reaches the CRI proxy in its debug form.
  const auto handler = [&](auto operation) { return unary_handler(implementation, operation, ErrorText::Debug); };
  // The name comes from the client's constant, so both sides agree on it. kService is a
  // string_view, hence the explicit std::string.
  platform::ttrpc::Service service{std::string(ShimProxyClient::kService)};
  // The pointers name pure virtual functions, so calling through them reaches the override in the
  // implementation. A new operation needs a row here as well: leaving it out still compiles, but
  // the server's table then lacks the method.
  service.unary("LoadImage", handler(&ShimProxyService::load_image))
      .unary("GetStorageStats", handler(&ShimProxyService::get_storage_stats))
      .unary("InitGuestMetadata", handler(&ShimProxyService::init_guest_metadata))
      .unary("UpdateGuestMetadata", handler(&ShimProxyService::update_guest_metadata))
      .unary("GetSandboxMetrics", handler(&ShimProxyService::get_sandbox_metrics))
      .unary("RemoveContainer", handler(&ShimProxyService::remove_container));
  return service;
}

}  // namespace kelvo::protocol
