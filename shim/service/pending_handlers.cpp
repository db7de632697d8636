// The methods whose handlers arrive with later modules: container creation,
// start, exec and the shim extension service.
#include "shim/service/service.hpp"

namespace kelvo::shim::service {

namespace {

using platform::ttrpc::Code;

protocol::TtrpcError not_implemented(std::string_view method) {
  return ttrpc_status_new(Code::Unimplemented, std::string(method) + " is not implemented").to_ttrpc();
}

}  // namespace

Awaitable<TtrpcResult<task::CreateTaskResponse>> Service::create(const RequestContext&, task::CreateTaskRequest) {
  co_return std::unexpected(not_implemented("Create"));
}

Awaitable<TtrpcResult<task::StartResponse>> Service::start(const RequestContext&, task::StartRequest) {
  co_return std::unexpected(not_implemented("Start"));
}

Awaitable<TtrpcResult<Service::Empty>> Service::exec(const RequestContext&, task::ExecProcessRequest) {
  co_return std::unexpected(not_implemented("Exec"));
}

Awaitable<TtrpcResult<sr::LoadImageResponse>> Service::load_image(const RequestContext&, sr::LoadImageRequest) {
  co_return std::unexpected(not_implemented("LoadImage"));
}

Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> Service::get_storage_stats(const RequestContext&,
                                                                               sr::GetStorageStatsRequest) {
  co_return std::unexpected(not_implemented("GetStorageStats"));
}

Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> Service::init_guest_metadata(const RequestContext&,
                                                                                   sr::InitGuestMetadataRequest) {
  co_return std::unexpected(not_implemented("InitGuestMetadata"));
}

Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> Service::update_guest_metadata(
    const RequestContext&, sr::UpdateGuestMetadataRequest) {
  co_return std::unexpected(not_implemented("UpdateGuestMetadata"));
}

Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> Service::get_sandbox_metrics(const RequestContext&,
                                                                                   sr::GetSandboxMetricsRequest) {
  co_return std::unexpected(not_implemented("GetSandboxMetrics"));
}

Awaitable<TtrpcResult<sr::RemoveContainerResponse>> Service::remove_container(const RequestContext&,
                                                                              sr::RemoveContainerRequest) {
  co_return std::unexpected(not_implemented("RemoveContainer"));
}

}  // namespace kelvo::shim::service
