// Create's host-source and volume phases.
#include <fmt/format.h>

#include "mount_table/mountinfo.hpp"
#include "platform/log/logger.hpp"
#include "shim/csi/block_devices.hpp"
#include "shim/csi/discovery.hpp"
#include "shim/csi/host_mount_release.hpp"
#include "shim/selinux_mcs/pod_identity.hpp"
#include "shim/service/task/create_steps.hpp"
#include "shim/service/task/forward.hpp"
#include "shim/service/volume/device_mounts.hpp"
#include "shim/service/volume/yrs_volumes.hpp"
#include "shim/subpath/replicate.hpp"

namespace kelvo::shim::service::task::create_steps {

namespace {

namespace log = platform::log;

std::unexpected<HandlerError> fail(std::string text) { return std::unexpected(HandlerError::shim(std::move(text))); }

// Starts the watcher of the copied sources, under a token Create can stop.
StartedWatcher start_watcher(CreateState& state, const boost::asio::any_io_executor& executor,
                             subpath::BindMountReplication& binds) {
  mount_sync::WatchedSources sources(binds.replicated_sources, state.sink, state.pod_root, binds.synced);
  auto& service = state.service;
  if (auto id = shared_types::ContainerId::parse(state.request.id())) {
    auto& watchers = service.mount_watchers(executor);
    watchers.start(*id, std::move(sources));
    return StartedWatcher([&watchers, id = std::move(*id)] { watchers.stop(id); });
  }
  // An id the registry cannot key: the watcher is this Create's alone.
  auto token = service.shim->signals.guest_dead.child();
  mount_sync::spawn_mount_watcher(std::move(sources), token,
                                  mount_sync::WatcherRuntime(executor, *service.pool, *service.clock));
  return StartedWatcher([token] { token.cancel(); });
}

// The running sandbox's drive pool.
platform::Awaitable<ServiceResult<std::shared_ptr<vm::drives::DrivePool>>> drive_pool(Service& service) {
  auto locked = co_await service.shim->state->lock();
  auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  co_return running->drive_pool;
}

// The device of a CSI file-system volume. Once an earlier Create released
// the host mounts, the mount table no longer leads from the source to the
// device: the sandbox's first resolution stands for every later Create.
platform::Awaitable<ServiceResult<std::string>> volume_device(CreateState& state,
                                                              const csi::CsiFilesystemVolume& volume) {
  auto& known = state.service.shim->shared_volume_devices;
  {
    auto devices = co_await known.lock();
    if (auto found = devices->find(volume.source); found != devices->end()) co_return found->second;
  }
  auto device = csi::resolve_block_device(*state.pod_root, state.mountinfo, volume.source, state.service.host_paths);
  if (!device) co_return fail(fmt::format("resolve_block_device: {}", device.error().to_string()));
  {
    auto devices = co_await known.lock();
    (*devices)[volume.source] = *device;
  }
  co_return std::move(*device);
}

// Step 18: the device of each CSI file-system volume, freed of its host mounts.
platform::Awaitable<ServiceResult<std::vector<std::string>>> prepare_devices(
    CreateState& state, const std::vector<csi::CsiFilesystemVolume>& volumes) {
  std::vector<std::string> devices;
  for (const auto& volume : volumes) {
    auto device = co_await volume_device(state, volume);
    if (!device) co_return std::unexpected(std::move(device.error()));
    auto released = co_await csi::release_csi_mounts_on_device(*state.service.pool, state.mountinfo, *device,
                                                               state.pod_root->path());
    if (!released) co_return fail(fmt::format("release_csi_mounts_on_device: {}", released.error().to_string()));
    devices.push_back(std::move(*device));
  }
  co_return devices;
}

// Step 21: each raw block volume claimed and its SetupVolume queued; the
// claims are recorded for Delete even when a later one fails.
platform::Awaitable<ServiceResult<void>> claim_raw_block_volumes(CreateState& state,
                                                                 std::shared_ptr<vm::drives::DrivePool> pool,
                                                                 const std::vector<csi::BlockVolume>& volumes) {
  auto& service = state.service;
  std::vector<vm::drives::PoolDrive> handles;
  platform::Result<void> claimed;
  for (const auto& volume : volumes) {
    vm::drives::DeviceClaimContext claim{service.shim->signals.guest_dead, service.host_paths};
    claimed = co_await volume::queue_raw_block_volume(std::move(claim), pool, *service.pool, state.request.id(), volume,
                                                      handles, state.deferred_setups);
    if (!claimed) break;
  }
  if (!handles.empty()) service.container_resources.add_block_claims(state.request.id(), std::move(handles));
  if (!claimed) co_return fail(claimed.error().to_string());
  co_return ServiceResult<void>{};
}

}  // namespace

platform::Awaitable<ServiceResult<void>> copy_host_sources(CreateState& state) {
  auto& service = state.service;
  auto mountinfo = co_await mount_table::read_mountinfo(*service.pool, service.host_paths);
  if (!mountinfo) co_return fail(fmt::format("Create: {}", mountinfo.error().to_string()));
  state.mountinfo = std::move(*mountinfo);

  auto pod_uid = selinux_mcs::require_pod_identity(csi::pod_uid_from_spec(state.spec));
  if (!pod_uid) co_return fail(pod_uid.error().to_string());
  state.pod_uid = std::move(*pod_uid);
  auto pod_root = selinux_mcs::pod_root(state.pod_uid->full());
  if (!pod_root) co_return fail(fmt::format("pod_root: {}", pod_root.error().to_string()));
  state.pod_root = std::move(*pod_root);

  if (auto exec_mounts = csi::exec_resource_mounts(state.spec); !exec_mounts.empty()) {
    auto copied = co_await subpath::replicate_exec_resource_mounts(
        std::move(exec_mounts), std::string(csi::kExecResourcesRoot), state.sink, *service.pool);
    if (!copied) co_return fail(copied.error().to_string());
  }

  auto binds = co_await subpath::replicate_bind_mounts(subpath::bind_mounts_to_replicate(state.spec, state.mountinfo),
                                                       state.pod_root, state.sink, *service.pool);
  if (!binds.replicated_sources.empty()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    state.watcher = start_watcher(state, executor, binds);
  }

  auto subpath_mounts = csi::kubelet_subpath_mounts(oci::mounts_of(state.spec));
  auto values = subpath::subpath_values(subpath_mounts, state.mountinfo);
  std::vector<oci::Mount> mounts(oci::mounts_of(state.spec).begin(), oci::mounts_of(state.spec).end());
  auto subpaths = co_await subpath::replicate_subpath_mounts(std::move(subpath_mounts), std::move(values), mounts,
                                                             *state.pod_uid, state.pod_root, state.sink, *service.pool);
  subpath::strip_unsynced_mounts(state.spec, subpaths, binds);
  co_return ServiceResult<void>{};
}

platform::Awaitable<ServiceResult<void>> attach_volumes(CreateState& state) {
  auto& service = state.service;
  platform::fs::RootedDir publish_dir{std::string(csi::kRawBlockPublishDir)};
  auto block_volumes = csi::extract_block_volumes(state.spec, *state.pod_uid, publish_dir, service.host_paths);
  if (!block_volumes) co_return fail(fmt::format("extract_block_volumes: {}", block_volumes.error().to_string()));
  const auto filesystem_volumes = csi::extract_csi_filesystem_volumes(state.spec, state.mountinfo, *state.pod_root);
  auto network_volumes = csi::extract_yrs_volumes(state.spec, state.mountinfo, *state.pod_root);
  if (!network_volumes) co_return fail(fmt::format("extract_yrs_volumes: {}", network_volumes.error().message()));

  csi::VolumeMountRewrites rewrites;
  if (!network_volumes->empty()) {
    volume::YrsVolumeRequest request(state.request.id(), state.deferred_setups, rewrites);
    volume::YrsVolumeRuntime runtime{service.yrs_volumes, service.shim->state, service.shim->signals.guest_dead,
                                     *service.pool, *service.clock};
    auto queued = co_await volume::queue_yrs_volumes(std::move(runtime), std::move(request), *network_volumes);
    if (!queued) co_return queued;
  }
  auto devices = co_await prepare_devices(state, filesystem_volumes);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  const auto mcs_level = co_await service.selinux_mcs_level.current();

  if (!block_volumes->empty() || !filesystem_volumes.empty()) {
    auto pool = co_await drive_pool(service);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    auto claimed = co_await claim_raw_block_volumes(state, *pool, *block_volumes);
    if (!claimed) co_return claimed;
    for (std::size_t i = 0; i < filesystem_volumes.size(); ++i) {
      volume::FilesystemVolumeSetup setup(
          vm::drives::DeviceClaimContext{service.shim->signals.guest_dead, service.host_paths}, *pool, *state.agent,
          state.call, mcs_level);
      auto mounted = co_await volume::setup_filesystem_volume(service.container_resources.device_mounts,
                                                              std::move(setup), state.guard, state.request.id(),
                                                              (*devices)[i], filesystem_volumes[i], rewrites);
      if (!mounted) co_return fail(mounted.error().to_string());
    }
  }
  if (!block_volumes->empty() || !filesystem_volumes.empty() || !network_volumes->empty()) {
    std::vector<std::string> raw_block_sources;
    for (const auto& volume : *block_volumes) raw_block_sources.push_back(volume.source);
    csi::rewrite_volume_mounts(state.spec, raw_block_sources, rewrites);
  }
  co_return ServiceResult<void>{};
}

}  // namespace kelvo::shim::service::task::create_steps
