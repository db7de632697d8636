/*
 * Answers the shim extension calls without doing any work. Each method is a coroutine that leaves
 * its context and request unread and finishes with an error built by one shared helper, so no
 * state is touched and no response message is ever filled in.
 */
#include "shim/unimplemented_shim_proxy.hpp"

namespace kelvo::shim {

namespace {

using platform::ttrpc::Code;
using platform::ttrpc::Status;

// The status message carries the RPC name, for example "LoadImage is not implemented". The view is
// copied into a std::string first because the concatenation needs an owning string.
protocol::TtrpcError unimplemented(std::string_view method) {
  return protocol::TtrpcError::rpc_status(Status(Code::Unimplemented, std::string(method) + " is not implemented"));
}

}  // namespace

platform::Awaitable<protocol::TtrpcResult<protocol::sr::LoadImageResponse>> UnimplementedShimProxy::load_image(
    const RequestContext&, protocol::sr::LoadImageRequest) {
  // The co_return makes this body a coroutine. The literal is the RPC's spelling, not the C++
  // name, and nothing ties the two together, so a rename must change both.
  co_return std::unexpected(unimplemented("LoadImage"));
}

platform::Awaitable<protocol::TtrpcResult<protocol::sr::GetStorageStatsResponse>> UnimplementedShimProxy::get_storage_stats(
    const RequestContext&, protocol::sr::GetStorageStatsRequest) {
  co_return std::unexpected(unimplemented("GetStorageStats"));
}

platform::Awaitable<protocol::TtrpcResult<protocol::sr::InitGuestMetadataResponse>> UnimplementedShimProxy::init_guest_metadata(
    const RequestContext&, protocol::sr::InitGuestMetadataRequest) {
  co_return std::unexpected(unimplemented("InitGuestMetadata"));
}

platform::Awaitable<protocol::TtrpcResult<protocol::sr::UpdateGuestMetadataResponse>> UnimplementedShimProxy::update_guest_metadata(
    const RequestContext&, protocol::sr::UpdateGuestMetadataRequest) {
  co_return std::unexpected(unimplemented("UpdateGuestMetadata"));
}

platform::Awaitable<protocol::TtrpcResult<protocol::sr::GetSandboxMetricsResponse>> UnimplementedShimProxy::get_sandbox_metrics(
    const RequestContext&, protocol::sr::GetSandboxMetricsRequest) {
  co_return std::unexpected(unimplemented("GetSandboxMetrics"));
}

platform::Awaitable<protocol::TtrpcResult<protocol::sr::RemoveContainerResponse>> UnimplementedShimProxy::remove_container(
    const RequestContext&, protocol::sr::RemoveContainerRequest) {
  co_return std::unexpected(unimplemented("RemoveContainer"));
}

}  // namespace kelvo::shim
