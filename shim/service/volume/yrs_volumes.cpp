#include "shim/service/volume/yrs_volumes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/csi/host_mount_release.hpp"
#include "shim/service/log_target.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/volume/mount_targets.hpp"

namespace kelvo::shim::service::volume {

namespace {

namespace log = platform::log;

std::unexpected<HandlerError> fail(std::string text) { return std::unexpected(HandlerError::shim(std::move(text))); }

// Where the sandbox runs, as the instance metadata told it at the start.
struct Placement {
  std::string region;
  std::optional<std::string> zone_id;
};

platform::Awaitable<ServiceResult<Placement>> placement(const sandbox::SharedSandboxState& state) {
  auto locked = co_await state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  if (!running->region) co_return fail("cannot mount YRS: region not available from OPMS");
  co_return Placement{*running->region, running->zone_id};
}

platform::Awaitable<ServiceResult<void>> queue_volume(YrsVolumeRuntime& runtime, YrsVolumeRequest& request,
                                                      const Placement& where, const csi::YrsVolume& volume) {
  auto released = co_await csi::release_csi_mount(runtime.pool, volume.source);
  if (!released) co_return fail(fmt::format("release_csi_mount (YRS): {}", released.error().to_string()));
  auto guest_path = csi::guest_volume_path(request.container_id, volume.destination);
  if (!guest_path) co_return fail(fmt::format("guest_volume_path for YRS volume: {}", guest_path.error().to_string()));
  log::info(kServiceLogTarget, "Create: YRS volume {} (fs={}, type={}) -> guest {}", volume.source,
            volume.file_system_id, volume.kind, *guest_path);

  std::string mount_target;
  if (volume.mount_target_ip) {
    mount_target = *volume.mount_target_ip;
    log::info(kServiceLogTarget, "using YRS CSI driver-reported mount target {} for fs={} (no shim-side DNS lookup)",
              mount_target, volume.file_system_id);
  } else {
    MountTargetResolver resolver(runtime.pool, runtime.clock, runtime.seams.mount_target_fallback);
    auto resolved = co_await resolver.resolve(volume, where.region, where.zone_id);
    // The causes of a failed last resort were logged on the way.
    if (!resolved) co_return fail(fmt::format("resolve YRS mount target: {}", resolved.error().message()));
    mount_target = std::move(*resolved);
  }
  request.queue.push_back(network_setup(*guest_path, volume, std::move(mount_target), where.region));
  request.rewrites[{volume.source, volume.destination}] = std::move(*guest_path);
  co_return ServiceResult<void>{};
}

}  // namespace

platform::Awaitable<ServiceResult<void>> queue_yrs_volumes(YrsVolumeRuntime runtime, YrsVolumeRequest request,
                                                           std::vector<csi::YrsVolume> volumes) {
  if (std::ranges::any_of(volumes, &csi::YrsVolume::cert_auth)) {
    auto agent = co_await running_agent_client(runtime.state);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto started =
        co_await runtime.seams.start_cert_proxy(std::move(*agent), runtime.guest_dead, runtime.pool, runtime.clock);
    if (!started) co_return fail(fmt::format("yrs_certs::start: {}", started.error().to_string()));
    for (const auto& volume : volumes) {
      if (volume.cert_auth) runtime.seams.cert_fs_ids->add(volume.file_system_id);
    }
  }
  auto where = co_await placement(runtime.state);
  if (!where) co_return std::unexpected(std::move(where.error()));
  for (const auto& volume : volumes) {
    auto queued = co_await queue_volume(runtime, request, *where, volume);
    if (!queued) co_return queued;
  }
  co_return ServiceResult<void>{};
}

}  // namespace kelvo::shim::service::volume
