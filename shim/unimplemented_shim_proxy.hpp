#pragma once

#include "protocol/agent_ttrpc.hpp"

namespace kelvo::shim {

// The shim extension service before the task service implements it: every
// operation is answered UNIMPLEMENTED.
class UnimplementedShimProxy final : public protocol::ShimProxyService {
 public:
  // The request is taken by value and so lives in the coroutine's frame, while the context is only
  // a reference: a body that reads it after a suspension needs the caller to keep it alive.
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::LoadImageResponse>> load_image(
      const RequestContext& context, protocol::sr::LoadImageRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::GetStorageStatsResponse>> get_storage_stats(
      const RequestContext& context, protocol::sr::GetStorageStatsRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::InitGuestMetadataResponse>> init_guest_metadata(
      const RequestContext& context, protocol::sr::InitGuestMetadataRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const RequestContext& context, protocol::sr::UpdateGuestMetadataRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::GetSandboxMetricsResponse>> get_sandbox_metrics(
      const RequestContext& context, protocol::sr::GetSandboxMetricsRequest request) override;
  platform::Awaitable<protocol::TtrpcResult<protocol::sr::RemoveContainerResponse>> remove_container(
      const RequestContext& context, protocol::sr::RemoveContainerRequest request) override;
};

}  // namespace kelvo::shim
