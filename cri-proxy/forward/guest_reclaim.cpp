#include "cri-proxy/forward/guest_reclaim.hpp"

#include "cri-proxy/forward/call_log.hpp"
#include "platform/log/logger.hpp"
#include "protocol/context.hpp"

namespace kelvo::cri_proxy::forward {

namespace log = platform::log;

platform::Awaitable<void> reclaim_guest_resources(ProxyState& state, std::string sandbox_id,
                                                  std::string container_id) {
  auto address = co_await state.sandbox_map.shim_address(sandbox_id);
  if (!address) {
    log::info(kLogTarget,
              "remove_container: no shim address for sandbox {}; skipping guest reclaim for {} (VM teardown is the "
              "backstop)",
              sandbox_id, container_id);
    co_return;
  }
  auto shim = co_await connect_shim(std::move(*address), state.clock, state.shim_connector);
  if (!shim) {
    log::warn(kLogTarget, "remove_container: connect shim for {}: {}", container_id, shim.error().to_string());
    co_return;
  }
  qiz::sandboxruntime::RemoveContainerRequest request;
  request.set_container_id(container_id);
  const protocol::Context context(std::chrono::nanoseconds(kGuestReclaimTimeout).count());
  auto reclaimed = co_await shim->remove_container(context, request);
  if (!reclaimed) {
    log::warn(kLogTarget, "remove_container: guest reclaim failed for {}: {}", container_id,
              reclaimed.error().to_string());
    co_return;
  }
  log::info(kLogTarget, "remove_container: guest resources reclaimed for {}", container_id);
}

}  // namespace kelvo::cri_proxy::forward
