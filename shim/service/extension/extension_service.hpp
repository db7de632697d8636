#pragma once

#include <memory>
#include <set>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/guarded.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shim/mount_sync/sync_entry.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/service/extension/host_metadata_source.hpp"
#include "shim/service/handler_error.hpp"
#include "shim/service/sandbox_images.hpp"
#include "shim/service/service_dependencies.hpp"

// The shim's own extension service: image loads, storage statistics,
// container removal, sandbox metrics and the guest's metadata caches, mostly
// relayed to the guest agent.
namespace kelvo::shim::service::extension {

namespace sr = protocol::sr;
using platform::Awaitable;
using protocol::TtrpcResult;

// The shim object, the images, the pool and the clock are its dependency record's.
class ExtensionService final : public protocol::ShimProxyService, public ServiceDependencies {
 public:
  using RequestContext = platform::ttrpc::RequestContext;

  // `guest_writer` is the task service's guest file writer, which LoadImage
  // copies the pod's identity token into the guest with.
  ExtensionService(ServiceDependencies dependencies, std::shared_ptr<mount_sync::EntrySink> guest_writer)
      : ServiceDependencies(std::move(dependencies)), guest_writer(std::move(guest_writer)) {}

  const std::shared_ptr<mount_sync::EntrySink> guest_writer;
  // The subsystem this service reads the host's metadata from; tests swap in their own.
  std::shared_ptr<HostMetadataSource> host_metadata = host_metadata_from(shim->host.instance_metadata);

  Awaitable<TtrpcResult<sr::LoadImageResponse>> load_image(const RequestContext& context,
                                                           sr::LoadImageRequest request) override;
  Awaitable<TtrpcResult<sr::GetStorageStatsResponse>> get_storage_stats(const RequestContext& context,
                                                                        sr::GetStorageStatsRequest request) override;
  Awaitable<TtrpcResult<sr::InitGuestMetadataResponse>> init_guest_metadata(
      const RequestContext& context, sr::InitGuestMetadataRequest request) override;
  Awaitable<TtrpcResult<sr::UpdateGuestMetadataResponse>> update_guest_metadata(
      const RequestContext& context, sr::UpdateGuestMetadataRequest request) override;
  Awaitable<TtrpcResult<sr::GetSandboxMetricsResponse>> get_sandbox_metrics(
      const RequestContext& context, sr::GetSandboxMetricsRequest request) override;
  Awaitable<TtrpcResult<sr::RemoveContainerResponse>> remove_container(const RequestContext& context,
                                                                       sr::RemoveContainerRequest request) override;

 private:
  bool agent_dead() const { return shim->signals.guest_dead.is_cancelled(); }
  // The running sandbox's agent client, failing with agent_unreachable() once the guest is gone.
  Awaitable<ServiceResult<protocol::AgentClient>> live_agent_client();

  // The guest-metadata service types initialised through this service; only
  // those may be updated through it.
  platform::async::Guarded<std::set<int>> initialised_types_;
};

}  // namespace kelvo::shim::service::extension
