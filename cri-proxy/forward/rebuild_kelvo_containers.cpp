#include "cri-proxy/forward/rebuild_kelvo_containers.hpp"

#include "cri-proxy/forward/call_log.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

platform::Awaitable<void> rebuild_kelvo_containers(ContainerLister& lister, SandboxMap sandboxes,
                                                   KelvoContainers records) {
  auto listed = co_await lister.list_containers(runtime::v1::ListContainersRequest());
  if (!listed) {
    platform::log::warn(kLogTarget, "kelvo_containers: failed to list containers on startup: {}",
                        listed.error().to_string());
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& container : listed->containers()) {
    const auto shim = co_await sandboxes.shim_address(container.pod_sandbox_id());
    if (shim) kept.emplace_back(container.id(), container.pod_sandbox_id());
  }
  const std::size_t count = kept.size();
  records.insert_all(std::move(kept));
  platform::log::info(kLogTarget, "kelvo_containers: rebuilt with {} containers ({} total on node)", count,
                      listed->containers_size());
}

}  // namespace kelvo::cri_proxy::forward
