// Create's image step and its disk-throttle countdown.
#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "registry/reference_forms.hpp"
#include "shim/service/task/bundle_spec.hpp"
#include "shim/service/task/create_steps.hpp"
#include "shim/service/task/disk_throttle.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task::create_steps {

namespace {

namespace log = platform::log;

// Create loads images in the namespace kubelet's containers live in.
constexpr std::string_view kImageNamespace = "k8s.io";

platform::Awaitable<std::optional<std::string>> proxy_loaded_digest(Service& service, const std::string& name) {
  auto images = co_await service.images->loaded.lock();
  const auto found = images->find(name);
  if (found == images->end()) co_return std::nullopt;
  co_return found->second;
}

}  // namespace

platform::Awaitable<ServiceResult<void>> load_container_image(CreateState& state) {
  auto& service = state.service;
  auto read = [bundle = std::filesystem::path(state.request.bundle())] { return read_image_name(bundle); };
  auto read_name = co_await service.pool->run(std::move(read));
  if (!read_name) co_return std::unexpected(HandlerError::shim("read image name: " + read_name.error().to_string()));
  const auto& name = *read_name;
  if (!name || name->empty()) co_return ServiceResult<void>{};

  auto digest = co_await proxy_loaded_digest(service, *name);
  if (digest) {
    log::info(kServiceLogTarget, "Create: image {} already loaded by proxy, skipping", *name);
  } else {
    const auto& pod_uid = state.pod_uid->full();
    log::info(kServiceLogTarget, "Create: loading image {} sandbox_uid={}", *name, pod_uid);
    host_image::ImageLoadRequest load({}, *name, pod_uid, std::string(kImageNamespace), "", state.caller_deadline);
    const auto target = service.image_load_context();
    auto loaded = co_await service.images->loader->load_image(target, std::move(load));
    if (!loaded) {
      log::error(kServiceLogTarget, "Failed to load image {}: {}", *name, loaded.error().text);
      co_return std::unexpected(HandlerError::shim(loaded.error().text));
    }
    digest = std::move(*loaded);
  }
  auto pinned = registry::pinned_image_reference(*service.images->reference_parser, *name, *digest);
  if (!pinned) {
    co_return std::unexpected(
        HandlerError::shim(fmt::format("pin image {} to {}: {}", *name, *digest, pinned.error().to_string())));
  }
  state.image_reference = std::move(*pinned);
  co_return ServiceResult<void>{};
}

platform::Awaitable<ServiceResult<void>> count_down_disk_throttle(Service& service) {
  auto pending = co_await disk_throttle_deferred(service.shim->state);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (!*pending) co_return ServiceResult<void>{};
  std::uint64_t before = 0;
  {
    auto locked = co_await service.shim->state->lock();
    auto* running = std::get_if<sandbox::Running>(&*locked);
    if (running == nullptr) co_return std::unexpected(not_running(*locked));
    before = running->pending_containers;
    // Saturates: a Create that finds none left applies (or retries) the throttle.
    if (before > 0) --running->pending_containers;
  }
  if (before > 1) co_return ServiceResult<void>{};
  co_return co_await apply_disk_throttle(service.shim->state, service.shim->vm.backend);
}

}  // namespace kelvo::shim::service::task::create_steps
