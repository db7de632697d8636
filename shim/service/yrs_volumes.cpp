#include "shim/service/yrs_volumes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "shim/csi/host_mount_release.hpp"
#include "shim/service/forward.hpp"
#include "shim/service/mount_targets.hpp"
#include "shim/service/service.hpp"

namespace kelvo::shim::service {

namespace {

namespace log = platform::log;

constexpr std::string_view kYrsCertsLogTarget = "kelvo_sandbox_shim::yrs_certs";

std::unexpected<HandlerError> fail(std::string text) { return std::unexpected(HandlerError::shim(std::move(text))); }

// Where the sandbox runs, as the instance metadata told it at the start.
struct Placement {
  std::string region;
  std::optional<std::string> zone_id;
};

Awaitable<ServiceResult<Placement>> placement(Service& service) {
  auto locked = co_await service.shim->state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  if (!running->region) co_return fail("cannot mount YRS: region not available from OPMS");
  co_return Placement{*running->region, running->zone_id};
}

// The signing proxy, once per sandbox: it runs until the guest goes away.
Awaitable<platform::Result<void>> start_cert_proxy(Service& service, protocol::AgentClient agent) {
  auto started = co_await service.yrs_cert_proxy_started.lock();
  if (*started) co_return platform::Result<void>{};
  auto loop = service.cert_signing_proxy->signing_loop();
  if (!loop) co_return std::unexpected(std::move(loop.error()));
  auto stream = co_await agent.stream_yrs_certs(protocol::Context());
  if (!stream) co_return std::unexpected(platform::Error("open StreamYrsCerts: " + stream.error().to_string()));
  log::info(kYrsCertsLogTarget, "yrs_certs: stream opened");
  auto serve = [loop = std::move(*loop), stream = std::move(*stream), agent,
                ids = std::shared_ptr<const YrsCertFsIds>(service.yrs_cert_fs_ids)]() mutable -> Awaitable<void> {
    co_await loop->serve_sign_requests(std::move(stream), std::move(agent), std::move(ids));
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  platform::async::spawn(executor, service.shim->guest_dead, "yrs_certs", std::move(serve));
  *started = true;
  co_return platform::Result<void>{};
}

Awaitable<ServiceResult<void>> queue_volume(Service& service, YrsVolumeRequest& request, const Placement& where,
                                            const csi::YrsVolume& volume) {
  auto released = co_await csi::release_csi_mount(*service.pool, volume.source);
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
    MountTargetResolver resolver(*service.pool, *service.clock, service.mount_target_fallback);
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

Awaitable<ServiceResult<void>> queue_yrs_volumes(Service& service, YrsVolumeRequest request,
                                                 std::vector<csi::YrsVolume> volumes) {
  if (std::ranges::any_of(volumes, &csi::YrsVolume::cert_auth)) {
    auto agent = co_await service.agent_client();
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto started = co_await start_cert_proxy(service, std::move(*agent));
    if (!started) co_return fail(fmt::format("yrs_certs::start: {}", started.error().to_string()));
    for (const auto& volume : volumes) {
      if (volume.cert_auth) service.yrs_cert_fs_ids->add(volume.file_system_id);
    }
  }
  auto where = co_await placement(service);
  if (!where) co_return std::unexpected(std::move(where.error()));
  for (const auto& volume : volumes) {
    auto queued = co_await queue_volume(service, request, *where, volume);
    if (!queued) co_return queued;
  }
  co_return ServiceResult<void>{};
}

}  // namespace kelvo::shim::service
